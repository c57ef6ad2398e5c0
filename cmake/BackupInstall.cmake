# cmake --install: libBackup.so with its soname links, include/Backup.h, a
# pkg-config file and a CMake package (the imported target Backup::Backup),
# and the two programs, under the GNU install folders of the prefix.
include(CMakePackageConfigHelpers)

set(_backup_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Backup)

install(TARGETS Backup EXPORT BackupTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Backup.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The programs find the library beside their own folder.
file(RELATIVE_PATH _backup_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(backup-host QuillmereBackupRestore PROPERTIES INSTALL_RPATH "$ORIGIN/${_backup_bin_to_lib}")
install(TARGETS backup-host QuillmereBackupRestore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT BackupTargets NAMESPACE Backup:: FILE BackupTargets.cmake DESTINATION ${_backup_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/BackupConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/BackupConfig.cmake
                              INSTALL_DESTINATION ${_backup_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/BackupConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/BackupConfig.cmake ${PROJECT_BINARY_DIR}/install/BackupConfigVersion.cmake
        DESTINATION ${_backup_package_dir})

# pkg-config paths relative to the file's own folder: the prefix given to
# cmake --install is known only then.
file(RELATIVE_PATH BACKUP_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BACKUP_PC_PREFIX_FROM_PCDIR "${BACKUP_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/Backup.pc.in ${PROJECT_BINARY_DIR}/install/Backup.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/Backup.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
