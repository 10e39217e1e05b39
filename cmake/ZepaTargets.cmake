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

# Every static library of the tree, for the module and the tests (one group: they call each other).
set(ZEPA_ALL_LIBS "$<LINK_GROUP:RESCAN,ZEPASMS_core,CoreSMS,Public,CoreBase,VDL>")
