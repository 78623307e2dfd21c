# OpenSSL 3.5 comes from the bootstrap's cache (or the system when it is new
# enough), always linked statically so one process holds one OpenSSL.
set(ostrel_cache "$ENV{OSTREL_CACHE}")
if(NOT ostrel_cache)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(ostrel_cache "$ENV{XDG_CACHE_HOME}/ostrel")
  else()
    set(ostrel_cache "$ENV{HOME}/.cache/ostrel")
  endif()
endif()
if(NOT OPENSSL_ROOT_DIR AND EXISTS "${ostrel_cache}/openssl-root")
  file(READ "${ostrel_cache}/openssl-root" root)
  string(STRIP "${root}" root)
  if(NOT root STREQUAL "system")
    set(OPENSSL_ROOT_DIR "${root}")
  endif()
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.5 REQUIRED)

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(Protobuf REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(benchmark QUIET)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# Boost.Stacktrace with the libbacktrace backend.
add_library(ostrel_stacktrace INTERFACE)
target_compile_definitions(ostrel_stacktrace INTERFACE BOOST_STACKTRACE_LINK BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(ostrel_stacktrace INTERFACE boost_stacktrace_backtrace ${CMAKE_DL_LIBS})

# gperftools: the CPU profiler always; tcmalloc, whose heap samples the
# profiling endpoint serves, only without the sanitizers, whose allocators
# cannot share a process with it.
find_path(GPERFTOOLS_INCLUDE_DIR gperftools/profiler.h REQUIRED)
find_library(GPERFTOOLS_PROFILER profiler REQUIRED)
add_library(ostrel_gperftools INTERFACE)
target_include_directories(ostrel_gperftools INTERFACE ${GPERFTOOLS_INCLUDE_DIR})
target_link_libraries(ostrel_gperftools INTERFACE ${GPERFTOOLS_PROFILER})
if(NOT OSTREL_ASAN AND NOT OSTREL_TSAN AND NOT OSTREL_FUZZ)
  find_library(GPERFTOOLS_TCMALLOC tcmalloc REQUIRED)
  target_link_libraries(ostrel_gperftools INTERFACE ${GPERFTOOLS_TCMALLOC})
  target_compile_definitions(ostrel_gperftools INTERFACE OSTREL_TCMALLOC=1)
endif()

# The OpenSSL static archives need these on link.
add_library(ostrel_openssl INTERFACE)
target_link_libraries(ostrel_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
