# Run by `cmake --install` (and by CPack): writes the unit with the programs'
# folder of the prefix being installed to (which `--prefix` may change after
# configuring), and puts the unit and the sysusers file where systemd reads
# them for that prefix.  Set before this runs: VELMORA_UNIT_TEMPLATE,
# VELMORA_UNIT_OUTPUT_DIR, VELMORA_SYSUSERS_FILE, VELMORA_SBINDIR (relative to the
# prefix, or absolute).
if(IS_ABSOLUTE "${VELMORA_SBINDIR}")
  set(VELMORA_SBINDIR_FULL "${VELMORA_SBINDIR}")
else()
  set(VELMORA_SBINDIR_FULL "${CMAKE_INSTALL_PREFIX}/${VELMORA_SBINDIR}")
endif()
# systemd reads units from /usr/lib/systemd/system and /usr/local/lib/systemd/system
# (and sysusers files from the matching sysusers.d); for any other prefix only
# /etc serves.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(sysusers_dir "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")
else()
  set(unit_dir "/etc/systemd/system")
  set(sysusers_dir "/etc/sysusers.d")
endif()
if(DEFINED VELMORA_SYSTEMD_UNIT_DIR AND NOT VELMORA_SYSTEMD_UNIT_DIR STREQUAL "")
  set(unit_dir "${VELMORA_SYSTEMD_UNIT_DIR}")
endif()
if(DEFINED VELMORA_SYSUSERS_DIR AND NOT VELMORA_SYSUSERS_DIR STREQUAL "")
  set(sysusers_dir "${VELMORA_SYSUSERS_DIR}")
endif()
# One written unit per prefix and root, so that installs to several places
# from one build tree never take each other's.
string(MD5 key "${CMAKE_INSTALL_PREFIX}|$ENV{DESTDIR}")
set(unit_file "${VELMORA_UNIT_OUTPUT_DIR}/${key}/pindar.service")
configure_file("${VELMORA_UNIT_TEMPLATE}" "${unit_file}" @ONLY)
file(INSTALL "${unit_file}" DESTINATION "${unit_dir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${VELMORA_SYSUSERS_FILE}" DESTINATION "${sysusers_dir}" RENAME velmora.conf
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
