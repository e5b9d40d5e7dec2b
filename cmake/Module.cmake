# tw_glob_sources(VAR DIR...): the .cpp files of a module folder, found again when files are added.
function(tw_glob_sources var)
  set(found)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND found ${files})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
