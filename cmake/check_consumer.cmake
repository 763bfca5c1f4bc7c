# Installs this build tree into a prefix inside it, then configures, builds and runs the embedding
# example against that prefix alone. Arguments: BUILD, SOURCE, GENERATOR, CXX, FLAGS, CONFIG.
set(work ${BUILD}/consumer)
file(REMOVE_RECURSE ${work})
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
step(${CMAKE_COMMAND} --install ${BUILD} --prefix ${work}/prefix ${config_args})
step(${CMAKE_COMMAND} -S ${SOURCE} -B ${work}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${CONFIG}
     -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
     -DCMAKE_PREFIX_PATH=${work}/prefix -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
step(${CMAKE_COMMAND} --build ${work}/build ${config_args})
file(GLOB_RECURSE program LIST_DIRECTORIES false ${work}/build/embed)
list(GET program 0 program)
# Nothing installed, nor the program built from it, may name the supervisor this build tree made:
# the program must run the installed one once this tree has gone.
file(GLOB installed_archives ${work}/prefix/lib*/*.a)
foreach(file IN LISTS installed_archives program)
  file(STRINGS ${file} named REGEX "${BUILD}/src/zor-supervisor")
  if(named)
    message(FATAL_ERROR "${file} names the build tree's supervisor: ${named}")
  endif()
endforeach()
step(${program})
message("${out}")
file(REMOVE_RECURSE ${work})
