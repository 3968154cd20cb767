# The embedded tailnet node (src/tailnet/embedded): its Go part (tmnode/) built as a
# C archive with `go build -buildmode=c-archive`, when a Go toolchain of at
# least the version its go.mod names is on PATH. Without one the programs
# are built without it, and TANDEMOOR_TAILNET=embedded says so.
#
# Sets TANDEMOOR_EMBEDDED_NODE, and defines tandemoor_embedded_node(TARGET),
# which links the node into a program.

set(TANDEMOOR_EMBEDDED_NODE OFF)
set(embedded_dir ${CMAKE_SOURCE_DIR}/src/tailnet/embedded)
set(go_dir ${embedded_dir}/tmnode)  # the Go module
option(TANDEMOOR_EMBEDDED "Build the embedded tailnet node when Go is found" ON)

# The Go runtime brings its own threads and signal handlers, which the
# sanitizers' runtimes do not expect in the same process.
if(NOT TANDEMOOR_EMBEDDED OR TANDEMOOR_SANITIZE OR TANDEMOOR_FUZZ)
  message(STATUS "Embedded tailnet node: not built (disabled for this build)")
  return()
endif()

file(STRINGS ${go_dir}/go.mod go_line REGEX "^go [0-9.]+$")
string(REGEX REPLACE "^go " "" go_needed "${go_line}")
find_program(GO_EXECUTABLE go)
set(go_have "")
if(GO_EXECUTABLE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=local ${GO_EXECUTABLE} env GOVERSION
                  OUTPUT_VARIABLE go_have OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE go_rc)
  string(REGEX REPLACE "^go" "" go_have "${go_have}")
  if(NOT go_rc EQUAL 0)
    set(go_have "")
  endif()
endif()
if(NOT go_have)
  message(STATUS "Embedded tailnet node: not built (no Go toolchain; it needs Go ${go_needed})")
  return()
endif()
if(go_have VERSION_LESS go_needed)
  message(STATUS "Embedded tailnet node: not built (Go ${go_have} is older than ${go_needed})")
  return()
endif()

set(TANDEMOOR_EMBEDDED_NODE ON)
message(STATUS "Embedded tailnet node: Go ${go_have}")
set(tmnode_dir ${CMAKE_BINARY_DIR}/tmnode)
set(tmnode_lib ${tmnode_dir}/libtmnode.a)
file(GLOB tmnode_go CONFIGURE_DEPENDS ${go_dir}/*.go)
# Only the local toolchain (never the download of another), the modules as
# go.sum pins them, the C compiler of this build for the cgo part.
add_custom_command(OUTPUT ${tmnode_lib}
  COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=local "GOFLAGS=-mod=readonly -buildvcs=false" CGO_ENABLED=1
          CC=${CMAKE_C_COMPILER}
          ${GO_EXECUTABLE} build -trimpath -buildmode=c-archive -o ${tmnode_lib} .
  WORKING_DIRECTORY ${go_dir}
  DEPENDS ${tmnode_go} ${go_dir}/go.mod ${go_dir}/go.sum ${go_dir}/tmnode.h
  COMMENT "Building the embedded tailnet node (Go)"
  VERBATIM)
add_custom_target(tmnode_archive DEPENDS ${tmnode_lib})
add_library(tm_tmnode STATIC IMPORTED GLOBAL)
set_target_properties(tm_tmnode PROPERTIES IMPORTED_LOCATION ${tmnode_lib})
add_dependencies(tm_tmnode tmnode_archive)

function(tandemoor_embedded_node target)
  target_sources(${target} PRIVATE ${embedded_dir}/embedded_node.cpp)
  target_link_libraries(${target} PRIVATE tm_tailnet tm_tmnode Threads::Threads ${CMAKE_DL_LIBS} resolv)
  add_dependencies(${target} tmnode_archive)
endfunction()
