# Third-party libraries, each behind one interface target so the Windows
# cross-build can point them elsewhere.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(WIN32)
  # Static OpenSSL reaches these system libraries; FindOpenSSL adds only
  # ws2_32 and crypt32.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32 bcrypt)
endif()

if(NOT TARGET marvek::boost)
  add_library(marvek_boost INTERFACE)
  add_library(marvek::boost ALIAS marvek_boost)
  if(MARVEK_BOOST_INCLUDE_DIR)
    target_include_directories(marvek_boost SYSTEM INTERFACE ${MARVEK_BOOST_INCLUDE_DIR})
  else()
    find_package(Boost 1.74 REQUIRED)
    target_link_libraries(marvek_boost INTERFACE Boost::headers)
  endif()
endif()

if(NOT TARGET marvek::json)
  add_library(marvek_json INTERFACE)
  add_library(marvek::json ALIAS marvek_json)
  if(MARVEK_JSON_INCLUDE_DIR)
    target_include_directories(marvek_json SYSTEM INTERFACE ${MARVEK_JSON_INCLUDE_DIR})
  else()
    find_package(nlohmann_json 3 REQUIRED)
    target_link_libraries(marvek_json INTERFACE nlohmann_json::nlohmann_json)
  endif()
endif()

if(NOT WIN32)
  find_library(CUPS_LIBRARY cups REQUIRED)
  find_path(CUPS_INCLUDE_DIR cups/cups.h REQUIRED)
  add_library(marvek_cups INTERFACE)
  add_library(marvek::cups ALIAS marvek_cups)
  target_include_directories(marvek_cups SYSTEM INTERFACE ${CUPS_INCLUDE_DIR})
  target_link_libraries(marvek_cups INTERFACE ${CUPS_LIBRARY})
endif()

# QR codes on the setup page. The Windows build passes QRENCODE_INCLUDE_DIR
# and QRENCODE_LIBRARY of its static build from source.
if(NOT TARGET marvek::qrencode)
  find_path(QRENCODE_INCLUDE_DIR qrencode.h REQUIRED)
  find_library(QRENCODE_LIBRARY qrencode REQUIRED)
  add_library(marvek_qrencode INTERFACE)
  add_library(marvek::qrencode ALIAS marvek_qrencode)
  target_include_directories(marvek_qrencode SYSTEM INTERFACE ${QRENCODE_INCLUDE_DIR})
  target_link_libraries(marvek_qrencode INTERFACE ${QRENCODE_LIBRARY})
endif()
