/*
 * Runs the two data-key commands and holds the text forms they share. Both handlers go the same
 * way: flags are parsed into an options record, the arguments are checked, one request is sent
 * under an interrupt context, and the first response is printed as text or JSON. What generateKey
 * prints as ciphertext is what decryptKey parses, so versionedCiphertext and parseCiphertext must
 * change together. Failures leave through Exit, and the code after such a call relies on it not
 * returning.
 */
#include "cmd/ostrel/datakey.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/escape.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/json.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kKeygenUsage =
    "Usage:\n"
    "    ostrel keygen [-k] [--json] [-a KEY] [-e NAME] [-v VERSION] NAME\n"
    "\n"
    "Options:\n"
    "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
    "                                Defaults to $VARROK_KMS_API_KEY.\n"
    "    -e, --enclave ENCLAVE       Generate data key from key within ENCLAVE.\n"
    "    -v, --version VERSION       Use key VERSION to generate data key. Defaults\n"
    "                                to latest currently used key version.\n"
    "        --json                  Print output in JSON format.\n"
    "    -k, --insecure              Skip server certificate verification.\n";

constexpr std::string_view kDecryptUsage =
    "Usage:\n"
    "    ostrel decrypt [-k] [--json] [-a KEY] [-e NAME] NAME DATA\n"
    "\n"
    "Options:\n"
    "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
    "                                Defaults to $VARROK_KMS_API_KEY.\n"
    "    -e, --enclave ENCLAVE       Decrypt with key within ENCLAVE.\n"
    "        --json                  Print output in JSON format.\n"
    "    -k, --insecure              Skip server certificate verification.\n";

struct keygenOptions {
  bool insecure = false, json = false, help = false;
  std::string enclave, apiKey;
  // The flag set writes through the address of this field; without -v the request carries 0.
  int64_t version = 0;
  void define(flag::FlagSet& fs) {
    flagsInsecureSkipVerify(fs, insecure);
    flagsEnclave(fs, enclave);
    flagsAPIKey(fs, apiKey);
    flagsOutputJSON(fs, json);
    fs.Int(&version, "version", 'v', 0, "Use key VERSION to generate data key");
    flagsHelp(fs, help);
  }
};

struct decryptOptions {
  bool insecure = false, json = false, help = false;
  std::string enclave, apiKey;
  void define(flag::FlagSet& fs) {
    flagsAPIKey(fs, apiKey);
    flagsInsecureSkipVerify(fs, insecure);
    flagsEnclave(fs, enclave);
    flagsOutputJSON(fs, json);
    flagsHelp(fs, help);
  }
};

// Standard output as a descriptor, so that a failed write is seen.
void writeStdout(std::string_view text) {
  // Text still buffered by stdio must leave first, or it would land after the bytes written
  // straight to descriptor 1.
  std::fflush(stdout);
  base::FileWriter out(1);
  if (base::Error err = out.Write(base::AsBytes(text))) Exit(err);
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string versionedCiphertext(int64_t version, std::span<const uint8_t> ciphertext) {
  return "v" + std::to_string(version) + ":" + base::EncodeBase64(ciphertext);
}

base::Result<parsedCiphertext> parseCiphertext(std::string_view text) {
  // The first colon splits the text: "v3:+/8AAQ==" gives the prefix "v3" and the data "+/8AAQ==".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return base::Fail(
        base::Errorf("invalid ciphertext: missing key version prefix in '{}'", base::Escape(text)));
  std::string_view prefix = text.substr(0, colon);
  if (prefix.empty() || prefix[0] != 'v')
    return base::Fail(
        base::Errorf("invalid ciphertext: invalid key version prefix in '{}'", base::Escape(text)));
  std::string_view digits = prefix.substr(1);
  parsedCiphertext out;
  // A sign is accepted, so "v+1" gives version 1, while an empty number as in "v:AA==" is an
  // error.
  auto conv = flag::ParseInt(digits, true);
  if (!conv)
    return base::Fail(base::Errorf("invalid ciphertext: invalid key version prefix in '{}': {}",
                                   base::Escape(text), conv.error()));
  out.Version = *conv;
  auto bytes = base::DecodeBase64(text.substr(colon + 1));
  if (!bytes) return base::Fail(base::Errorf("invalid ciphertext '{}': {}", base::Escape(text), bytes.error()));
  out.Ciphertext = std::move(*bytes);
  return out;
}

std::string plaintextText(std::span<const uint8_t> plaintext) {
  std::string_view s = base::AsString(plaintext);
  // Empty input counts as valid and gives an empty string; the bytes ff fe 61 do not and give
  // "//5h". Since base64 text is itself valid UTF-8, the result does not tell which form was
  // chosen.
  if (validUTF8(s)) return std::string(s);
  return base::EncodeBase64(plaintext);
}

std::string dataKeyText(int64_t version, std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> ciphertext) {
  // Both labels are padded to 12 columns and followed by a space, so without colour escapes both
  // values start at offset 13.
  return Dim("Plaintext   ") + " " + base::EncodeBase64(plaintext) + "\n" + Dim("Ciphertext  ") +
         " " + versionedCiphertext(version, ciphertext) + "\n";
}

void listKeygenFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<keygenOptions>(fn);
}
void listDecryptFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<decryptOptions>(fn);
}

void generateKey(const std::string& name, std::span<const std::string> args) {
  keygenOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kKeygenUsage.data(), 1, kKeygenUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return;
  const auto& rest = fs.Args();
  // The argument checks come before the client is made, so a wrong call is reported without a
  // request, and rest[0] exists below.
  if (rest.empty()) Exit("no key name specified");
  if (rest.size() > 1) Exit("too many arguments");

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  std::vector<sdk::kms::GenerateKeyRequest> reqs = {{rest[0], o.version, {}, 0}};
  auto resp = client->GenerateKey(interrupt.Context(), o.enclave, reqs);
  if (!resp) {
    // Cancellation is looked at first, so that an interrupted request is not treated as an
    // ordinary error.
    ExitIfCanceled(resp.error());
    Exit(resp.error());
  }
  // front() on an empty vector is undefined, so an empty answer must end the command here.
  if (resp->empty()) Exit("server returned no data key");
  const sdk::kms::GenerateKeyResponse& key = resp->front();
  if (o.json) {
    // The JSON goes to the descriptor directly, after the same flush as in writeStdout, so a
    // failed write ends in an error exit.
    std::fflush(stdout);
    base::FileWriter out(1);
    if (base::Error err = FprintJSON(out, key)) Exit(err);
    return;
  }
  writeStdout(dataKeyText(key.Version, key.Plaintext, key.Ciphertext));
}

void decryptKey(const std::string& name, std::span<const std::string> args) {
  decryptOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kDecryptUsage.data(), 1, kDecryptUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return;
  const auto& rest = fs.Args();
  if (rest.empty()) Exit("no key name specified");
  if (rest.size() < 2) Exit("no ciphertext specified");

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  // Parsed before the request is made, so malformed text is not sent; the version from the prefix
  // goes into the request beside the bytes.
  auto ct = parseCiphertext(rest[1]);
  if (!ct) Exitf("{}", ct.error());
  std::vector<sdk::kms::DecryptRequest> reqs = {{rest[0], ct->Version, ct->Ciphertext, {}}};
  auto resp = client->Decrypt(interrupt.Context(), o.enclave, reqs);
  if (!resp) {
    ExitIfCanceled(resp.error());
    Exit(resp.error());
  }
  if (resp->empty()) Exit("server returned no plaintext");
  const sdk::kms::DecryptResponse& plain = resp->front();
  if (o.json) {
    // Collects the JSON in memory so that it and the added newline go out through a single
    // writeStdout call.
    struct memoryWriter final : base::Writer {
      std::string text;
      base::Error Write(std::span<const uint8_t> d) override {
        text.append(base::AsString(d));
        return {};
      }
    } mem;
    if (base::Error err = FprintJSON(mem, plain)) Exit(err);
    writeStdout(mem.text + "\n");
    return;
  }
  // No newline is added, so redirected output holds exactly the text that plaintextText returned.
  writeStdout(plaintextText(plain.Plaintext));
}

}  // namespace ostrel::cmd
