# Included after GoogleTest when the tests run under an emulator (a cross build). Emulated
# programs run several times slower than native ones, so the watchdog timeouts the test areas
# give to gtest_discover_tests are stretched here, in one place, rather than in every area;
# a hung test is still stopped. Listing the tests under the emulator also takes longer than
# the default five seconds allow.
set(VB_EMULATED_TIMEOUT_SCALE 5 CACHE STRING
    "Factor for test timeouts when tests run under an emulator")

function(gtest_discover_tests target)
  set(keywords EXTRA_ARGS WORKING_DIRECTORY TEST_PREFIX TEST_SUFFIX TEST_FILTER NO_PRETTY_TYPES
      NO_PRETTY_VALUES PROPERTIES TEST_LIST DISCOVERY_TIMEOUT XML_OUTPUT_DIR DISCOVERY_MODE)
  set(args)
  set(in_properties FALSE)
  set(scale_next FALSE)
  set(has_discovery_timeout FALSE)
  foreach(arg IN LISTS ARGN)
    if(scale_next)
      math(EXPR arg "${arg} * ${VB_EMULATED_TIMEOUT_SCALE}")
      set(scale_next FALSE)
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
    list(APPEND args "${arg}")
  endforeach()
  if(NOT has_discovery_timeout)
    math(EXPR discovery "5 * ${VB_EMULATED_TIMEOUT_SCALE}")
    list(APPEND args DISCOVERY_TIMEOUT ${discovery})
  endif()
  _gtest_discover_tests(${target} ${args})
endfunction()
