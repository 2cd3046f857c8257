# The libraries of pixpack's format readers, each found here or named by its Debian package.
# CMAKE_DISABLE_FIND_PACKAGE_<Name> hides one as on a machine without it (the package check
# uses that to see that the message names the package).

# giflib: the GIF reader, and the tests' reader of pixunpack's GIF output.
find_package(GIF)
if(NOT GIF_FOUND)
  message(FATAL_ERROR "giflib, for GIF input, was not found: install the libgif-dev package")
endif()

find_package(TIFF)
if(NOT TIFF_FOUND)
  message(FATAL_ERROR "libtiff, for TIFF input, was not found: install the libtiff-dev package")
endif()

# pix_find_pkg(Name package-to-install what module...): the pkg-config modules as the imported
# target PkgConfig::Name.
function(pix_find_pkg name package what)
  if(NOT CMAKE_DISABLE_FIND_PACKAGE_${name})
    pkg_check_modules(${name} IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${what} was not found: install the ${package} package")
  endif()
endfunction()

pix_find_pkg(WebP libwebp-dev "libwebp, for WebP input," libwebp libwebpdemux)
pix_find_pkg(HEIF libheif-dev "libheif, for HEIF and AVIF input," libheif)
