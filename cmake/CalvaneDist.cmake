# The self-contained build (CALVANE_DIST, built by `make dist`): the same
# targets as the normal build, but the plug-in links Debian's static archives
# of every library, libstdc++ and libgcc included, so that it needs nothing at
# run time but the C library. Included before the packages are looked up.

# Prefer static archives wherever a package is found by library name.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Protobuf_USE_STATIC_LIBS ON)

# Debian ships {fmt} without a static archive; its header-only form compiles
# the little the program uses into it.
set(CALVANE_FMT fmt::fmt-header-only)

# The executable is stripped, so debug info would only cost build time. Kept
# at the normal build's -O2 so that the two builds differ only in linking.
set(CALVANE_DEBUG_INFO "-g0")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
add_link_options(-static-libstdc++ -static-libgcc -s)
# Same bytes from every checkout of a commit: source and build paths are
# mapped away (CalvaneOptions.cmake), scripts/dist.sh sets SOURCE_DATE_EPOCH,
# and the build ID is a hash of the contents.

# gRPC from its pkg-config file, as PkgConfig::GRPCPP like the normal build,
# but with the private (static) dependencies, each as its static archive. The
# C library's own parts (dl, pthread, rt, m) stay with the C library; libatomic
# has no static home in the system paths, only in the compiler's folder.
function(calvane_static_grpc)
  pkg_check_modules(GRPCPP_PC REQUIRED grpc++)
  set(libs)
  foreach(name IN LISTS GRPCPP_PC_STATIC_LIBRARIES)
    if(name MATCHES "^(dl|pthread|rt|m|c)$")
      list(APPEND libs ${name})
    elseif(name STREQUAL "atomic")
      list(APPEND libs "-l:libatomic.a")
    else()
      find_library(CALVANE_STATIC_${name} NAMES lib${name}.a REQUIRED)
      list(APPEND libs "${CALVANE_STATIC_${name}}")
    endif()
  endforeach()
  # pkg-config repeats archives that several others need; the last mention
  # is the one that keeps the order right.
  list(REVERSE libs)
  list(REMOVE_DUPLICATES libs)
  list(REVERSE libs)
  add_library(PkgConfig::GRPCPP INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::GRPCPP PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${GRPCPP_PC_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${GRPCPP_PC_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs};Threads::Threads")
endfunction()

# yaml-cpp's CMake package imports only its shared library.
function(calvane_static_yaml_cpp)
  find_library(CALVANE_STATIC_yaml-cpp NAMES libyaml-cpp.a REQUIRED)
  find_path(CALVANE_YAML_CPP_INCLUDE yaml-cpp/yaml.h REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED GLOBAL)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${CALVANE_STATIC_yaml-cpp}"
    INTERFACE_INCLUDE_DIRECTORIES "${CALVANE_YAML_CPP_INCLUDE}")
endfunction()
