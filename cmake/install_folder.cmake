# Writes the install folder's own desktop entry, naming the folder where it lands.
set(folder "${CMAKE_INSTALL_PREFIX}")
file(WRITE "$ENV{DESTDIR}${folder}/korvendal.desktop"
"[Desktop Entry]
Type=Application
Name=Korvendal
Comment=Compact global-shortcut region screenshot tool
Exec=\"${folder}/bin/korvendal\"
Icon=${folder}/share/icons/hicolor/128x128/apps/korvendal.png
Categories=Utility;Graphics;
StartupNotify=false
")
