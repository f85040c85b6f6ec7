# The legacy tools-interface stack, reached only through its exported functions: its link and
# drivers, its client API and channels, and its symbols and variable lists, each folder an include dir.
target_include_directories(rts PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/Link
  ${CMAKE_CURRENT_LIST_DIR}/Client
  ${CMAKE_CURRENT_LIST_DIR}/Symbols)
