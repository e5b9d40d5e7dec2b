find_package(Threads REQUIRED)
# FindBoost in CMake 3.25 predates Boost 1.81 and knows no header for Boost.URL: without these
# two it warns on every configure although the imported targets come out right.
set(Boost_NO_WARN_NEW_VERSIONS ON)
set(_Boost_URL_HEADERS "boost/url.hpp")
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
# Opened at run time; only its header is used at build time.
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xrandr xi xext)
# The tray menu draws its texts (Chinese and Japanese too) through Xft and fontconfig.
pkg_check_modules(XFT REQUIRED IMPORTED_TARGET xft fontconfig)
# Opened at run time by the program, which uses its headers only; the tests link it to write archives.
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(EXIF REQUIRED IMPORTED_TARGET libexif)
# libmpv is loaded at run time; only its header is used at build time.
pkg_check_modules(MPV_HEADERS REQUIRED mpv)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
include(GoogleTest)
