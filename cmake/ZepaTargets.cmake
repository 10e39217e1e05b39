# zepa_static_library(<name> <dir>): a position-independent static library of every source under <dir>/src.
# A folder whose sources have not been written yet gives an interface library, so the link lines stay put.
function(zepa_static_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c ${dir}/src/*.cc)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${dir}/include ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads ${CMAKE_DL_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# The layers, lowest first. Each library links only the ones below it (what a lower layer needs of a
# higher one, the higher one registers at its start), so the top library alone pulls the whole tree.
set(ZEPA_LAYERS VDL CoreBase Public CoreSMS ZEPASMS_core)

# zepa_layer_link_check(<lib>): links every object of the layer, with only the layers it links, into a
# throwaway shared object with --no-undefined, so a call to a higher layer fails the build (a test
# links only the objects it reaches, and would miss one).
function(zepa_layer_link_check lib)
  get_target_property(_type ${lib} TYPE)
  if(NOT _type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  add_library(${lib}_layer_check SHARED $<TARGET_OBJECTS:${lib}>)
  target_link_libraries(${lib}_layer_check PRIVATE ${lib})
  target_link_options(${lib}_layer_check PRIVATE -Wl,--no-undefined)
  set_target_properties(${lib}_layer_check PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/layer_check)
endfunction()

