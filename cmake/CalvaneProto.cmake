# calvane_proto_library(<target> ROOT <dir> PROTOS <files relative to ROOT>
#                       [DEPS <other proto targets>])
# Generates C++ messages and gRPC stubs with protoc at build time (nothing
# generated is committed) and builds them into a static library. Files are
# compiled with ROOT as their import root, so their names in the descriptor
# pool are the paths relative to ROOT ("Shared.proto",
# "backupitemaction/v2/BackupItemAction.proto").
function(calvane_proto_library target)
  cmake_parse_arguments(P "" "ROOT" "PROTOS;DEPS;IMPORT_DIRS" ${ARGN})
  get_filename_component(root "${P_ROOT}" ABSOLUTE)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${root}")
  set(out "${CMAKE_BINARY_DIR}/protogen/${rel}")
  file(MAKE_DIRECTORY "${out}")
  set(import_args -I "${root}")
  foreach(dir ${P_IMPORT_DIRS})
    list(APPEND import_args -I "${dir}")
  endforeach()
  list(APPEND import_args -I /usr/include)
  set(srcs)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(gen "${out}/${stem}.pb.cc" "${out}/${stem}.pb.h" "${out}/${stem}.grpc.pb.cc" "${out}/${stem}.grpc.pb.h")
    add_custom_command(
      OUTPUT ${gen}
      COMMAND protobuf::protoc ${import_args}
              --cpp_out "${out}" --grpc_out "${out}"
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
              "${root}/${proto}"
      DEPENDS "${root}/${proto}" protobuf::protoc
      COMMENT "protoc ${rel}/${proto}"
      VERBATIM)
    list(APPEND srcs "${out}/${stem}.pb.cc" "${out}/${stem}.grpc.pb.cc")
  endforeach()
  add_library(${target} STATIC ${srcs})
  # Generated code is not ours to warn about: consumers see its headers as
  # system headers, so our warning flags do not reach into them.
  target_include_directories(${target} SYSTEM PUBLIC "${out}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf PkgConfig::GRPCPP ${P_DEPS})
endfunction()
