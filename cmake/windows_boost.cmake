# Boost for the mingw-w64 build: the host's Boost headers (there are no mingw
# Boost libraries), with Boost.JSON and Boost.URL compiled from their sources
# into one library. The headers are reached through a folder holding only a
# link to them, so the host's C library headers beside them stay out of sight.
set(KOVIRA_BOOST_HEADERS "/usr/include/boost" CACHE PATH "Boost 1.81 header folder")
if(NOT EXISTS "${KOVIRA_BOOST_HEADERS}/json/src.hpp" OR NOT EXISTS "${KOVIRA_BOOST_HEADERS}/url/src.hpp")
  message(FATAL_ERROR "Boost.JSON and Boost.URL headers not found in ${KOVIRA_BOOST_HEADERS}")
endif()
set(boost_include "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${boost_include}")
file(CREATE_LINK "${KOVIRA_BOOST_HEADERS}" "${boost_include}/boost" SYMBOLIC)

add_library(kovira_boost_headers INTERFACE)
target_include_directories(kovira_boost_headers SYSTEM INTERFACE "${boost_include}")
target_link_libraries(kovira_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS kovira_boost_headers)

add_library(kovira_boost_compiled STATIC "${CMAKE_CURRENT_LIST_DIR}/windows_boost.cc")
target_link_libraries(kovira_boost_compiled PUBLIC kovira_boost_headers)
add_library(Boost::json ALIAS kovira_boost_compiled)
add_library(Boost::url ALIAS kovira_boost_compiled)
