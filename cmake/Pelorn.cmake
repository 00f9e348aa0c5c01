# Helpers shared by every folder's CMakeLists.txt.

# Adds every sub-folder of DIR (relative to the current source folder) that has a CMakeLists.txt, in name
# order, so a new layer only needs its own CMakeLists.txt. Targets may link to targets defined later.
function(pelorn_add_subdirs dir)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
            add_subdirectory(${dir}/${child})
        endif()
    endforeach()
endfunction()

# pelorn_library(NAME <target> SOURCES ... [DEPS ...])
# A static library whose headers are included as "<layer>/<file>.h" from src/.
function(pelorn_library)
    cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# pelorn_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK ...])
# A GoogleTest executable; each test case becomes one ctest test with its own time-out.
function(pelorn_test)
    if(NOT PELORN_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 60)
    endif()
    add_executable(${A_NAME} ${A_SOURCES})
    target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    # OpenSSL's shared libraries come first, so the static archives the programs use are never pulled in.
    target_link_libraries(${A_NAME} PRIVATE ${PELORN_TEST_SHARED_LIBS} ${A_DEPS} GTest::gmock_main Threads::Threads)
    target_compile_definitions(${A_NAME} PRIVATE
        PELORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(props TIMEOUT ${A_TIMEOUT})
    if(A_LABELS)
        list(APPEND props LABELS "${A_LABELS}")
    endif()
    if(A_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# pelorn_embed(NAME <target> NAMESPACE <c++ namespace> ROOT <folder> [PREFIX <text>] [GZIP])
# Builds every file below ROOT into the program, looked up by its path relative to ROOT ("a/b.yaml"),
# with PREFIX in front when given ("assets/client/" gives "assets/client/a/b.yaml").
# The bytes are pulled in with the assembler's .incbin, so large files cost no compile time. With GZIP
# each file is stored gzip-compressed and the lookup returns the compressed bytes.
function(pelorn_embed)
    cmake_parse_arguments(A "GZIP" "NAME;NAMESPACE;ROOT;PREFIX" "" ${ARGN})
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${A_ROOT} CONFIGURE_DEPENDS ${A_ROOT}/*)
    list(SORT files)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${A_NAME})
    set(gen_args -DNAME=${A_NAME} -DNAMESPACE=${A_NAMESPACE} -DROOT=${A_ROOT} -DOUT=${out} -DGZIP=${A_GZIP}
        "-DPREFIX=${A_PREFIX}")
    set(deps)
    foreach(f IN LISTS files)
        list(APPEND deps ${A_ROOT}/${f})
    endforeach()
    add_custom_command(
        OUTPUT ${out}/files.S ${out}/table.cpp ${out}/include/embed/${A_NAME}.h
        COMMAND ${CMAKE_COMMAND} ${gen_args} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake
        DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake
        COMMENT "Embedding ${A_ROOT}")
    add_library(${A_NAME} STATIC ${out}/files.S ${out}/table.cpp)
    target_include_directories(${A_NAME} PUBLIC ${out}/include)
    target_link_libraries(${A_NAME} PUBLIC lib_embed)
    set_source_files_properties(${out}/files.S PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
