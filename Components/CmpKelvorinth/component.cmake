# The client library keeps its classes in folders by subsystem; each folder is an include dir.
target_include_directories(rts PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/Config
  ${CMAKE_CURRENT_LIST_DIR}/Symbols
  ${CMAKE_CURRENT_LIST_DIR}/Connection
  ${CMAKE_CURRENT_LIST_DIR}/Simulation
  ${CMAKE_CURRENT_LIST_DIR}/Handler
  ${CMAKE_CURRENT_LIST_DIR}/VarLists
  ${CMAKE_CURRENT_LIST_DIR}/CApi)
# Connections of the legacy interface types (binary simulation, direct runtime, V2 gateway).
target_include_directories(rts PUBLIC ${CMAKE_CURRENT_LIST_DIR}/Legacy)
