# Helpers shared by every folder of the tree.

# ombrik_library(<target> [DEPS <targets...>])
# A static library of the *.cpp and *.c files of the calling folder. Headers are included
# by their path from the repository root ("Server/Foundation/String.h").
function(ombrik_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# ombrik_program(<target> [DEPS <targets...>])
function(ombrik_program target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# ombrik_test(<target> [DEPS <targets...>])
# One GoogleTest executable of the *.cpp files of the calling folder, registered with CTest.
function(ombrik_test target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Every test executable carries the throw hook, so that exceptions thrown inside Poco reach
  # the exception notifiers as they do in the main program.
  target_link_libraries(${target} PRIVATE $<TARGET_NAME_IF_EXISTS:OmbrikFoundationThrowHook>)
  set(environment "")
  if(OMBRIK_TSAN)
    # GLib's slice allocator hands freed blocks from thread to thread through locks inside
    # libglib, which ThreadSanitizer does not see, so a new object would look raced with the
    # last one at its address; through malloc, freed memory is forgotten.
    set(environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt ignore_noninstrumented_modules=1"
                    ENVIRONMENT_MODIFICATION "G_SLICE=set:always-malloc")
  endif()
  if(OMBRIK_ASAN)
    # Every allocation's stack is unwound in full: GLib and GStreamer are built without frame
    # pointers, so the fast unwinder stops in them and a leak of theirs would show only malloc
    # and g_malloc, which no suppression can tell from ours (cmake/lsan-suppressions.txt).
    set(environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-suppressions.txt"
                    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:fast_unwind_on_malloc=0")
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${environment})
endfunction()

# Adds every folder below the given roots that holds a CMakeLists.txt, in path order.
# Folders are leaves: a folder with a CMakeLists.txt is not searched further by this.
function(ombrik_add_folders)
  set(found "")
  foreach(root ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR}
           ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  set(taken "")
  foreach(list_file ${found})
    get_filename_component(dir ${list_file} DIRECTORY)
    set(nested FALSE)
    foreach(t ${taken})
      string(FIND "${dir}/" "${t}/" pos)
      if(pos EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      list(APPEND taken ${dir})
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Links <library> into every program (executable target) of the tree added so far.
function(ombrik_link_into_every_program library)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE ${library})
      endif()
    endforeach()
  endwhile()
endfunction()
