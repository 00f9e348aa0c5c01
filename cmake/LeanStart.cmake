# How the programs are linked so that commands which reach no network start about as fast as the
# smallest command-line tools (bench/startup measures it). Nearly all of a short command's run went to
# the dynamic loader, so:
# - libcurl and libssh are loaded on first use (lib/http/curl.cpp, lib/ssh/loader.cpp);
# - the static archives Debian ships for libcrypto, libssl, zlib and yaml-cpp are linked, and into the
#   programs libstdc++ itself; {fmt} is used header-only, so no libfmt.so and no libstdc++.so is loaded;
# - relative relocations are packed (glibc 2.36 reads them), which keeps the loader's table small;
# - every function and object gets a section of its own and the programs drop those nothing reaches, so
#   a short command faults in fewer pages of a program that carries every sub-command.
# The tests load OpenSSL's shared libraries: their doubles use shared libraries of their own that
# call OpenSSL, and one process must not hold two copies of it, nor two C++ runtimes.
#
# Included before the packages are found; pelorn_lean_imports() runs after.

option(PELORN_LEAN_START "Link the programs for a short start-up" ON)

if(PELORN_LEAN_START)
    add_compile_options(-ffunction-sections -fdata-sections)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(ZLIB_USE_STATIC_LIBS ON)
    find_library(PELORN_SHARED_SSL NAMES libssl.so REQUIRED)
    find_library(PELORN_SHARED_CRYPTO NAMES libcrypto.so REQUIRED)
    set(PELORN_TEST_SHARED_LIBS ${PELORN_SHARED_SSL} ${PELORN_SHARED_CRYPTO})
endif()

macro(pelorn_lean_imports)
    set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
    if(PELORN_LEAN_START)
        find_library(PELORN_YAML_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
        get_target_property(configs yaml-cpp IMPORTED_CONFIGURATIONS)
        foreach(config IN LISTS configs)
            set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION_${config} ${PELORN_YAML_ARCHIVE})
        endforeach()
        set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${PELORN_YAML_ARCHIVE})
    endif()
endmacro()

# pelorn_lean_program(<target>): links the program TARGET as described above.
function(pelorn_lean_program target)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs LINKER:--as-needed)
    if(PELORN_LEAN_START)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
    endif()
endfunction()
