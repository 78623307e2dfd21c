# ostrel_package(<name> [DEPS ...] [TEST_DEPS ...] [PROTOS ...])
#
# One static library per package directory: every *.cc beside the
# CMakeLists.txt that is not a *_test.cc (nor a *_fuzz.cc). The library target is
# ostrel_<name>; <name> is the package path with "/" turned into "_"
# (sdk/kms/cmds -> ostrel_sdk_kms_cmds). The *_test.cc files form one test
# executable, registered with CTest under a label equal to the package path.
# PROTOS are .proto files of the package, compiled into the library; the
# generated headers are included as "<package path>/<file>.pb.h".
# A dependency is another package by its target name (mtls, sdk_kms_cmds), or an
# outside target (anything with "::" or starting with "ostrel_").
function(ostrel_dep_target dep out)
  if(dep MATCHES "::" OR dep MATCHES "^ostrel_" OR dep MATCHES "^-")
    set(${out} ${dep} PARENT_SCOPE)
  else()
    set(${out} ostrel_${dep} PARENT_SCOPE)
  endif()
endfunction()

# With OSTREL_FUZZ (clang only) every *_fuzz.cc of a package becomes a libFuzzer
# executable <name>_<file stem> linked against the package.
function(ostrel_fuzzers name target)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  file(RELATIVE_PATH pkg ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${name}_${stem} ${f})
    target_link_libraries(${name}_${stem} PRIVATE ${target})
    target_link_options(${name}_${stem} PRIVATE -fsanitize=fuzzer)
    # Each fuzzer runs for a bounded time as a test of the fuzzing build; a
    # seed corpus may sit in testdata/<stem>_corpus.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${stem}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    set(seeds)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${stem}_corpus)
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${stem}_corpus)
    endif()
    add_test(NAME fuzz/${pkg}/${stem}
      COMMAND ${name}_${stem} -max_total_time=${OSTREL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 ${corpus} ${seeds})
    set_tests_properties(fuzz/${pkg}/${stem} PROPERTIES LABELS fuzz)
    set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZERS ${name}_${stem})
  endforeach()
endfunction()

function(ostrel_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;PROTOS" ${ARGN})
  file(RELATIVE_PATH pkg ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(target ostrel_${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)

  set(gen_srcs)
  if(P_PROTOS)
    set(gen_root ${CMAKE_BINARY_DIR}/gen)
    set(gen_dir ${gen_root}/${pkg})
    file(MAKE_DIRECTORY ${gen_dir})
    foreach(proto IN LISTS P_PROTOS)
      get_filename_component(base ${proto} NAME_WE)
      set(out_cc ${gen_dir}/${base}.pb.cc)
      set(out_h ${gen_dir}/${base}.pb.h)
      add_custom_command(
        OUTPUT ${out_cc} ${out_h}
        COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR}/src --cpp_out=${gen_root}
                ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
        COMMENT "protoc ${pkg}/${proto}")
      list(APPEND gen_srcs ${out_cc})
    endforeach()
  endif()

  if(srcs OR gen_srcs)
    add_library(${target} STATIC ${srcs} ${gen_srcs})
    set(vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(${target} ${vis} ${CMAKE_SOURCE_DIR}/src)
  if(P_PROTOS)
    target_include_directories(${target} ${vis} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${target} ${vis} protobuf::libprotobuf)
  endif()
  foreach(dep IN LISTS P_DEPS)
    ostrel_dep_target(${dep} t)
    target_link_libraries(${target} ${vis} ${t})
  endforeach()
  if(NOT name STREQUAL "base" AND NOT "base" IN_LIST P_DEPS)
    target_link_libraries(${target} ${vis} ostrel_base)
  endif()

  ostrel_fuzzers(${name} ${target})

  if(tests AND NOT OSTREL_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${target} GTest::gmock GTest::gtest_main)
    foreach(dep IN LISTS P_TEST_DEPS)
      ostrel_dep_target(${dep} t)
      target_link_libraries(${name}_test PRIVATE ${t})
    endforeach()
    # Test data beside the package is found through this variable.
    target_compile_definitions(${name}_test PRIVATE
      OSTREL_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    add_test(NAME ${pkg} COMMAND ${name}_test)
    set_tests_properties(${pkg} PROPERTIES LABELS ${pkg}
      ENVIRONMENT "OSTREL_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  endif()
endfunction()
