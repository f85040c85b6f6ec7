# The crypto component keeps its parts in folders by concern, each an include dir. Includes run one
# way (scripts/include-floors.txt): Crypto, the interface header, Port, CertStore, Tls, then
# Backup, CertService, Shell and Iec, and the entry CmpOpenSSL.cpp on top.
target_include_directories(rts PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/Crypto
  ${CMAKE_CURRENT_LIST_DIR}/Port
  ${CMAKE_CURRENT_LIST_DIR}/CertStore
  ${CMAKE_CURRENT_LIST_DIR}/Tls
  ${CMAKE_CURRENT_LIST_DIR}/Backup
  ${CMAKE_CURRENT_LIST_DIR}/CertService
  ${CMAKE_CURRENT_LIST_DIR}/Shell
  ${CMAKE_CURRENT_LIST_DIR}/Iec)
