# Included after GoogleTest when the tests run under an emulator (a cross build).
#
# The emulator's launcher (armhf-run, named by the toolchain file) runs on the host, so it is
# built here with the host's compiler; static, so that an ARM library in LD_PRELOAD does not
# disturb it. Every test program depends on it.
#
# Emulated programs run several times slower than native ones, so the watchdog timeouts the
# test areas give to gtest_discover_tests are stretched here, in one place, rather than in
# every area; a hung test is still stopped. Listing the tests under the emulator also takes
# longer than the default five seconds allow.
if(VB_ARMHF_HOST_DIR)
  find_program(VB_HOST_CC NAMES cc gcc REQUIRED)
  set(vb_flags -O2 -Wall -Wextra -Werror)
  set(vb_run_src ${PROJECT_SOURCE_DIR}/cmake/armhf-run.c)
  set(vb_quiet_src ${PROJECT_SOURCE_DIR}/cmake/armhf-quiet.c)
  set(vb_host ${VB_ARMHF_HOST_DIR})
  add_custom_command(OUTPUT ${vb_host}/armhf-run ${vb_host}/armhf-binfmt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vb_host}
    COMMAND ${VB_HOST_CC} ${vb_flags} -static -o ${vb_host}/armhf-run ${vb_run_src}
    COMMAND ${CMAKE_COMMAND} -E create_symlink armhf-run ${vb_host}/armhf-binfmt
    DEPENDS ${vb_run_src}
    COMMENT "Building armhf-run for the host")
  add_custom_command(OUTPUT ${vb_host}/armhf-quiet.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vb_host}
    COMMAND ${VB_HOST_CC} ${vb_flags} -shared -fPIC -o ${vb_host}/armhf-quiet.so ${vb_quiet_src}
    DEPENDS ${vb_quiet_src}
    COMMENT "Building armhf-quiet.so for the host")
  add_custom_target(armhf_host_tools ALL
    DEPENDS ${vb_host}/armhf-run ${vb_host}/armhf-binfmt ${vb_host}/armhf-quiet.so)
endif()

set(VB_EMULATED_TIMEOUT_SCALE 5 CACHE STRING
    "Factor for test timeouts when tests run under an emulator")

function(gtest_discover_tests target)
  set(keywords EXTRA_ARGS WORKING_DIRECTORY TEST_PREFIX TEST_SUFFIX TEST_FILTER NO_PRETTY_TYPES
      NO_PRETTY_VALUES PROPERTIES TEST_LIST DISCOVERY_TIMEOUT XML_OUTPUT_DIR DISCOVERY_MODE)
  set(args)
  set(in_properties FALSE)
  set(scale_next FALSE)
  set(has_discovery_timeout FALSE)
  # ARGV<n>, not ARGN: a value such as ENVIRONMENT "A=1;B=2" must stay one argument.
  set(indices)
  if(ARGC GREATER 1)
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE 1 ${last})
      list(APPEND indices ${i})
    endforeach()
  endif()
  foreach(i IN LISTS indices)
    set(arg "${ARGV${i}}")
    if(scale_next)
      math(EXPR arg "${arg} * ${VB_EMULATED_TIMEOUT_SCALE}")
      set(scale_next FALSE)
      set(expect_key TRUE)
    elseif(arg IN_LIST keywords)
      set(in_properties FALSE)
      if(arg STREQUAL "PROPERTIES")
        set(in_properties TRUE)
        set(expect_key TRUE)
      elseif(arg STREQUAL "DISCOVERY_TIMEOUT")
        set(has_discovery_timeout TRUE)
        set(scale_next TRUE)
      endif()
    elseif(in_properties)
      # Properties come as key and value pairs.
      if(expect_key AND arg STREQUAL "TIMEOUT")
        set(scale_next TRUE)
      endif()
      if(expect_key)
        set(expect_key FALSE)
      else()
        set(expect_key TRUE)
      endif()
    endif()
    string(REPLACE ";" "\\;" arg "${arg}")
    list(APPEND args "${arg}")
  endforeach()
  if(NOT has_discovery_timeout)
    math(EXPR discovery "5 * ${VB_EMULATED_TIMEOUT_SCALE}")
    list(APPEND args DISCOVERY_TIMEOUT ${discovery})
  endif()
  if(TARGET armhf_host_tools)
    add_dependencies(${target} armhf_host_tools)
  endif()
  _gtest_discover_tests(${target} ${args})
endfunction()
