# Boost for Windows: the host's headers serve (they are the same on every
# system, seen through the dependency prefix); JSON and URL, the two parts we
# need compiled, build here from their single-file sources under the names
# the Linux build gets from find_package.
find_path(ZM_BOOST_INCLUDE boost/version.hpp REQUIRED)
file(STRINGS ${ZM_BOOST_INCLUDE}/boost/version.hpp zm_boost_version REGEX "define BOOST_LIB_VERSION")
if(NOT zm_boost_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 headers needed in ${ZM_BOOST_INCLUDE}: ${zm_boost_version}")
endif()
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ZM_BOOST_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
add_library(zm_boost_json STATIC ${PROJECT_SOURCE_DIR}/src/asio/json_impl.cpp)
add_library(zm_boost_url STATIC ${PROJECT_SOURCE_DIR}/src/asio/url_impl.cpp)
target_link_libraries(zm_boost_json PUBLIC Boost::headers)
target_link_libraries(zm_boost_url PUBLIC Boost::headers)
add_library(Boost::json ALIAS zm_boost_json)
add_library(Boost::url ALIAS zm_boost_url)
