# Locates the third-party libraries of the scoring core.
#
# OpenCV: Debian ships OpenCVConfig.cmake only in the umbrella libopencv-dev package, which
# drags in VTK, Qt 5 and FFmpeg. We only need core, imgproc, imgcodecs and the contrib module
# img_hash (perceptual hashes, for bursts), so we use the package config when one is installed
# (Windows, vcpkg, a full Debian install) and otherwise look up the four module libraries directly.
# FFTW: found through its pkg-config file (fftw3.pc).
# libjpeg (libjpeg-turbo on Debian, the library OpenCV decodes JPEGs with): CMake's FindJPEG.
# SQLite 3 (the score cache): CMake's FindSQLite3.
# LibRaw (its thread-safe build, libraw_r), libheif, libtiff and libwebp (with its demuxer): through
# their pkg-config files.
# Exiv2 (0.27 on Debian 12), for XMP sidecars: through its pkg-config file (exiv2.pc).
# libexif (the capture time from a JPEG's or HEIF's EXIF block): through its pkg-config file.

find_package(OpenCV 4 QUIET COMPONENTS core imgproc imgcodecs img_hash CONFIG)
if(OpenCV_FOUND)
  # The codecs stay out of sharpsift_opencv here too: on Linux they are loaded when first needed
  # (see below), by the name (SONAME) OpenCV's package config gives for the library.
  add_library(sharpsift_opencv INTERFACE)
  target_link_libraries(sharpsift_opencv INTERFACE opencv_core opencv_imgproc opencv_img_hash)
  add_library(sharpsift_opencv_imgcodecs INTERFACE)
  target_link_libraries(sharpsift_opencv_imgcodecs INTERFACE opencv_imgcodecs)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    get_target_property(_sharpsift_configs opencv_imgcodecs IMPORTED_CONFIGURATIONS)
    foreach(_sharpsift_config IN LISTS _sharpsift_configs ITEMS NOCONFIG)
      if(NOT SHARPSIFT_IMGCODECS_SONAME)
        get_target_property(SHARPSIFT_IMGCODECS_SONAME opencv_imgcodecs IMPORTED_SONAME_${_sharpsift_config})
      endif()
    endforeach()
    if(NOT SHARPSIFT_IMGCODECS_SONAME)
      get_target_property(SHARPSIFT_IMGCODECS_SONAME opencv_imgcodecs IMPORTED_SONAME)
    endif()
    if(NOT SHARPSIFT_IMGCODECS_SONAME)
      # No name to load it by: linked as usual, and the program loads the codecs at its start.
      target_link_libraries(sharpsift_opencv INTERFACE opencv_imgcodecs)
      unset(SHARPSIFT_IMGCODECS_SONAME)
    endif()
  else()
    target_link_libraries(sharpsift_opencv INTERFACE opencv_imgcodecs)
  endif()
else()
  find_path(SHARPSIFT_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  add_library(sharpsift_opencv INTERFACE)
  target_include_directories(sharpsift_opencv SYSTEM INTERFACE ${SHARPSIFT_OPENCV_INCLUDE_DIR})
  foreach(module core imgproc imgcodecs img_hash)
    find_library(SHARPSIFT_OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
  endforeach()
  target_link_libraries(sharpsift_opencv INTERFACE ${SHARPSIFT_OPENCV_core_LIBRARY} ${SHARPSIFT_OPENCV_imgproc_LIBRARY}
                        ${SHARPSIFT_OPENCV_img_hash_LIBRARY})
  # The image codecs (PNG, BMP, TIFF, WebP and the JPEGs libjpeg isn't asked to decode) need about a
  # hundred more libraries (GDAL, HDF5, OpenEXR, ...), whose loading took 0.15 s of every start of
  # a program. On Linux the engine loads them when a file first needs them (dlopen, by the name
  # the loader knows them by: the link the development library's name points to); what writes
  # images (tests, benchmarks) links them as usual through sharpsift_opencv_imgcodecs.
  add_library(sharpsift_opencv_imgcodecs INTERFACE)
  target_link_libraries(sharpsift_opencv_imgcodecs INTERFACE ${SHARPSIFT_OPENCV_imgcodecs_LIBRARY})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND IS_SYMLINK "${SHARPSIFT_OPENCV_imgcodecs_LIBRARY}")
    file(READ_SYMLINK "${SHARPSIFT_OPENCV_imgcodecs_LIBRARY}" SHARPSIFT_IMGCODECS_SONAME)
    get_filename_component(SHARPSIFT_IMGCODECS_SONAME "${SHARPSIFT_IMGCODECS_SONAME}" NAME)
  endif()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)

find_package(JPEG REQUIRED)

pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)

find_package(SQLite3 REQUIRED)
