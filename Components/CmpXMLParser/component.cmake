# The XML parser component wraps the system's expat.
find_package(EXPAT REQUIRED)
target_link_libraries(rts PUBLIC EXPAT::EXPAT)
