# Modules the benchmarks load that the tests build as well: made here when this build makes no
# tests (or no system tests), so that a benchmark-only build runs bench/channel_echo.sh and the
# direct-connection part of bench_legacy_connections.
if(NOT TARGET ChannelTestModule)
  add_library(ChannelTestModule SHARED ${CMAKE_SOURCE_DIR}/tests/system/module/ChannelTestModule.cpp)
  target_include_directories(ChannelTestModule PRIVATE ${RTS_INCLUDE_DIRS})
  target_compile_options(ChannelTestModule PRIVATE -fno-sanitize=all)
  set_target_properties(ChannelTestModule PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
endif()
if(NOT TARGET QuorvaneStub_full)
  # The complete runtime module stand-in, as "Quorvane.dll" in quorvane/full beside the benchmarks.
  add_library(QuorvaneStub_full SHARED ${CMAKE_SOURCE_DIR}/tests/CmpKelvorinth/module/QuorvaneStub.c)
  set_target_properties(QuorvaneStub_full PROPERTIES
    OUTPUT_NAME Quorvane.dll PREFIX lib SUFFIX .so NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/quorvane/full)
  add_custom_command(TARGET QuorvaneStub_full POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:QuorvaneStub_full> ${CMAKE_BINARY_DIR}/quorvane/full/Quorvane.dll)
endif()
add_dependencies(bench_legacy_connections QuorvaneStub_full)
