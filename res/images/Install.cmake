# The application icon for the desktop entry, installed under the freedesktop hicolor theme
# (share/icons/hicolor/<size>/apps/velmoran.png), so that "Icon=velmoran" finds it.
include(GNUInstallDirs)
foreach(size 16 32 48 64 128 256)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/hicolor/${size}x${size}/apps/velmoran.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
