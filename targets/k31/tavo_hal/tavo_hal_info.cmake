# Device information: a module of its own, since it brings the toolbox's property output (and
# so the toolbox) along; firmware objects without the toolbox keep building.
add_library(tavo_hal_info OBJECT ${CMAKE_CURRENT_LIST_DIR}/tavo_hal_info.cpp)
target_link_libraries(tavo_hal_info PUBLIC tavo_hal toolbox)
zelkora_firmware_module(tavo_hal_info)
