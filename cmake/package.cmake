# The Debian package of the five programs and their man pages (cpack -G DEB in the build
# folder). Its documentation folder holds the copyright file, made from LICENSE, and a
# changelog; a plain `cmake --install` installs only the programs and the man pages.

set(pix_doc_root ${CMAKE_BINARY_DIR}/package-doc)
set(pix_doc_dir ${pix_doc_root}/${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
file(READ ${PROJECT_SOURCE_DIR}/LICENSE pix_license)
file(WRITE ${pix_doc_dir}/copyright
     "${PROJECT_NAME}: five command-line programs for JPEG still images.\n\n${pix_license}")
# A native package's changelog; the entry names the release that the banners show.
string(TIMESTAMP pix_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${pix_doc_dir}/changelog
     "${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION} of ${PIX_RELEASE_DATE}.\n\n"
     " -- Ostrel <pix@ostrel.example>  ${pix_changelog_date}\n")
find_program(GZIP_PROGRAM gzip REQUIRED)
execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -f ${pix_doc_dir}/changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel <pix@ostrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line programs for JPEG still images")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "pixpack compresses PPM/PGM, PNG, BMP and Targa files into JPEG; pixunpack\n"
       "decodes JPEG into PPM/PGM, PNG, BMP, GIF or Targa; pixturn rotates, flips,\n"
       "crops and re-encodes JPEG files losslessly; notewrite and noteread insert\n"
       "and list JPEG comments. Each program converts one file per run, for people\n"
       "and scripts that convert images in bulk.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The copyright file and changelog go into the package alone, at the packaging prefix.
set(CPACK_INSTALLED_DIRECTORIES "${pix_doc_root};/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime dependencies (the codec's libjpeg62-turbo and whatever else the programs link)
# are read off the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
