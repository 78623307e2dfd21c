# Writes the build information source; run at every build, it rewrites the file
# only when something changed, so an unchanged tree does not relink.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE OSTREL_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SRC} log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
                OUTPUT_VARIABLE OSTREL_COMMIT_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                ENCODING UTF-8)
set(ENV{TZ} UTC)
execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
                OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(dirty)
  set(OSTREL_MODIFIED true)
else()
  set(OSTREL_MODIFIED false)
endif()
configure_file(${IN} ${OUT}.tmp @ONLY)
file(READ ${OUT}.tmp body)
string(PREPEND body "#define BUILDINFO_STR2(x) #x\n#define BUILDINFO_STR(x) BUILDINFO_STR2(x)\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
file(REMOVE ${OUT}.tmp)
