#!/usr/bin/env bash
# Runs the tool on a console (a tmux pane) and checks what reaches it byte for
# byte: styles on a console, none when a stream is redirected, and the colour
# variables. Usage: console_test.sh <ostrel executable>
set -euo pipefail
bin=$1
command -v tmux >/dev/null || { echo "console_test: tmux is missing (scripts/bootstrap installs it)" >&2; exit 1; }
dir=$(mktemp -d /tmp/ostrel-console-XXXXXX)
sock=$dir/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
fails=0
n=0

# onConsole <command line>: runs it in a fresh pane; sets $raw to the pane's
# output file and $status to the command's exit status.
onConsole() {
  n=$((n + 1))
  raw=$dir/$n.raw
  : > "$raw"
  tmux -S "$sock" new-session -d -s "s$n" -x 120 -y 40 \
    "while [ ! -e $dir/$n.go ]; do sleep 0.02; done; $1; echo \$? > $dir/$n.status; sleep 0.2"
  tmux -S "$sock" pipe-pane -t "s$n" -o "cat >> $raw"
  touch "$dir/$n.go"
  for _ in $(seq 1 250); do [ -s "$dir/$n.status" ] && break; sleep 0.02; done
  sleep 0.3
  status=$(cat "$dir/$n.status" 2>/dev/null || echo none)
}

check() {  # description, condition (evaluated)
  if eval "$2"; then :; else echo "FAIL: $1" >&2; fails=$((fails + 1)); fi
}

esc=$'\e'

onConsole "env -u NO_COLOR -u CLICOLOR -u CLICOLOR_FORCE $bin --soft-hsm"
check "--soft-hsm on a console ends with 0" '[ "$status" = 0 ]'
lines=$(tr -d '\r' < "$raw" | grep -c '' || true)
check "--soft-hsm on a console prints ten lines (got $lines)" '[ "$lines" = 10 ]'
check "the key is bold" 'grep -q "^   ${esc}\[1mhsm:aes256:[^${esc}]*${esc}\[0m" <(tr -d "\r" < "$raw")'
check "the block's first line" 'tr -d "\r" < "$raw" | head -1 | grep -qx "Your software HSM key:"'

onConsole "$bin --soft-hsm > $dir/key.txt"
check "redirected --soft-hsm prints the bare key" 'grep -qE "^hsm:aes256:[A-Za-z0-9+/=]+$" "$dir/key.txt"'
check "with no newline" '[ "$(tail -c 1 "$dir/key.txt" | od -An -c | tr -d " ")" != "\n" ]'
check "and nothing on the console" '[ ! -s "$raw" ]'

onConsole "env -u NO_COLOR -u CLICOLOR $bin nope"
check "an error on a console is red" 'grep -q "${esc}\[31mError: ${esc}\[0m'"'"'nope'"'"' is not a sub-command" "$raw"'
check "and ends with 1" '[ "$status" = 1 ]'

onConsole "env -u NO_COLOR -u CLICOLOR $bin nope > $dir/out.txt"
check "stdout to a file: no style on the console" '! grep -q "$esc" "$raw" && grep -q "Error: '"'"'nope'"'"'" "$raw"'

onConsole "env NO_COLOR=1 $bin nope"
check "NO_COLOR=1: no colour" '! grep -q "$esc" "$raw"'
onConsole "env NO_COLOR=1 $bin --soft-hsm"
check "NO_COLOR=1: bold stays" 'grep -q "${esc}\[1mhsm:aes256:" "$raw"'

onConsole "env -u NO_COLOR CLICOLOR=0 -u CLICOLOR_FORCE $bin nope"
check "CLICOLOR=0: no colour" '! grep -q "$esc" "$raw"'
onConsole "env -u NO_COLOR CLICOLOR=0 CLICOLOR_FORCE=1 $bin nope"
check "CLICOLOR=0 with CLICOLOR_FORCE=1 keeps colour" 'grep -q "${esc}\[31mError: " "$raw"'

onConsole "$bin identity --json"
check "identity --json on a console: two blanks of indentation" 'tr -d "\r" < "$raw" | grep -qE "^  \"key\": \"k4:"'

# The server on a console: a banner with blue labels, the admin's identity and
# never a key; Ctrl-C ends it with the goodbye and status 0.
home=$dir/home
mkdir -p "$home"
hsm_key=$("$bin" --soft-hsm)
port=$((20000 + RANDOM % 20000))
n=$((n + 1))
raw=$dir/$n.raw
: > "$raw"
tmux -S "$sock" new-session -d -s "s$n" -x 160 -y 50 \
  "while [ ! -e $dir/$n.go ]; do sleep 0.02; done; env -u NO_COLOR -u CLICOLOR HOME=$home VARROK_KMS_HSM_KEY=$hsm_key $bin server --address 127.0.0.1:$port --host 127.0.0.1:$port $dir/data; echo \$? > $dir/$n.status; sleep 0.2"
tmux -S "$sock" pipe-pane -t "s$n" -o "cat >> $raw"
touch "$dir/$n.go"
for _ in $(seq 1 500); do grep -q "Server is up and running" "$raw" && break; sleep 0.02; done
check "the banner's labels are blue" 'grep -q "${esc}\[34mEndpoint      ${esc}\[0m https://127.0.0.1:$port" "$raw"'
check "the admin line shows an identity" 'grep -q "${esc}\[34mAdmin         ${esc}\[0m h1:" "$raw"'
check "no key on the console" '! grep -q "k4:" "$raw"'
tmux -S "$sock" send-keys -t "s$n" C-c
for _ in $(seq 1 250); do [ -s "$dir/$n.status" ] && break; sleep 0.02; done
sleep 0.3
check "Ctrl-C ends the server with 0" '[ "$(cat $dir/$n.status 2>/dev/null)" = 0 ]'
check "after an empty line, the goodbye" 'tr -d "\r" < "$raw" | grep -B1 -x "=> Stopping server... Goodbye." | head -1 | grep -qE "^(\^C)?$"'

# Piped, the banner has no escapes.
env HOME=$home VARROK_KMS_HSM_KEY=$hsm_key "$bin" server --address 127.0.0.1:$port "$dir/data" > "$dir/banner.txt" 2>/dev/null &
pid=$!
for _ in $(seq 1 500); do grep -q "Server is up and running" "$dir/banner.txt" && break; sleep 0.02; done
kill -TERM "$pid"
server_status=0
wait "$pid" || server_status=$?
check "SIGTERM ends the server with 0" '[ "$server_status" = 0 ]'
check "a piped banner has no escapes" '! grep -q "$esc" "$dir/banner.txt" && grep -q "^Endpoint       https://" "$dir/banner.txt"'
check "and ends with the goodbye" '[ "$(tail -2 "$dir/banner.txt")" = "$(printf "\n=> Stopping server... Goodbye.")" ]'

[ "$fails" = 0 ] || exit 1
echo "console_test: all cases passed"
