# Completes the import library of the x86 devcmd.dll (run after each link,
# with cmake -P). The DLL exports plain names; its functions are stdcall.
# The linker's import library (written with --kill-at) holds the plain
# names, which GCC asks for when a host is built with -mrtd (stdcall by
# default: GCC then decorates nothing). A host that declares the functions
# stdcall, as devcmd.h does, asks for the decorated names (_CmdEther@8), as
# MSVC does. So the decorated ones, made from the decorated list, are added
# beside the plain ones, each importing its plain export.
#
#   cmake -DDLLTOOL=... -DAR=... -DDEF=devcmd-x86.def -DDLL=devcmd.dll
#         -DIMPLIB=libdevcmd.dll.a -P x86-import-library.cmake
foreach(v DLLTOOL AR DEF DLL IMPLIB)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "x86-import-library: ${v} is not set")
  endif()
endforeach()
get_filename_component(dir ${IMPLIB} DIRECTORY)
# Its own name, so that its import descriptor's symbols differ from those
# of the linker's part.
set(decorated ${dir}/libdevcmd-stdcall.a)
set(merged ${IMPLIB}.merged)
execute_process(COMMAND ${DLLTOOL} --kill-at -d ${DEF} -D ${DLL} -l ${decorated} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "x86-import-library: dlltool failed (${rc})")
endif()
file(WRITE ${dir}/x86-import-library.mri
     "CREATE ${merged}\nADDLIB ${IMPLIB}\nADDLIB ${decorated}\nSAVE\nEND\n")
execute_process(COMMAND ${AR} -M INPUT_FILE ${dir}/x86-import-library.mri RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "x86-import-library: ar failed (${rc})")
endif()
file(RENAME ${merged} ${IMPLIB})
file(REMOVE ${decorated} ${dir}/x86-import-library.mri)
