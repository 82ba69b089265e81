# Finds the CUDA runtime's headers for the host build. It compiles the programs with the host
# compiler against them and links nothing of CUDA's, so it needs no nvcc: a toolkit's headers
# and CCCL are enough. CUDAToolkit_ROOT (set, or in the environment), CUDA_HOME or CUDA_PATH name
# the toolkit; /usr/local/cuda and the system's include folders are searched after them. A
# toolkit from NVIDIA's PyPI wheels serves too: CUDA 13's in nvidia/cu13, CUDA 12's runtime, crt
# and CCCL headers in nvidia/cuda_runtime, nvidia/cuda_nvcc and nvidia/cuda_cccl (the root may
# be pip's nvidia/ folder or one of these).
#
# Sets GPU_CUDA_INCLUDE_DIRS (the runtime's headers, then the crt headers where they lie apart),
# GPU_CUDA_INCLUDE_DIR (the first), GPU_CUDA_VERSION ("13.0") and GPU_CUDA_CCCL_HINTS (where the
# toolkit keeps its CCCL package). Stops in one line where a header the build includes is missing.
set(_gpu_hints "")
foreach(_gpu_root IN ITEMS "${CUDAToolkit_ROOT}" "$ENV{CUDAToolkit_ROOT}" "$ENV{CUDA_HOME}" "$ENV{CUDA_PATH}"
                           /usr/local/cuda)
  if(_gpu_root)
    file(GLOB _gpu_target_includes LIST_DIRECTORIES true "${_gpu_root}/targets/*/include")
    list(APPEND _gpu_hints "${_gpu_root}/include" ${_gpu_target_includes} "${_gpu_root}/cu13/include"
         "${_gpu_root}/cuda_runtime/include")
  endif()
endforeach()
find_path(GPU_CUDA_INCLUDE_DIR cuda_runtime_api.h HINTS ${_gpu_hints} DOC "The CUDA runtime's headers")
if(NOT GPU_CUDA_INCLUDE_DIR)
  message(FATAL_ERROR "The CUDA runtime's headers (cuda_runtime_api.h) were not found. Set "
                      "CUDAToolkit_ROOT to a CUDA toolkit, 12.0 or newer; scripts/run and "
                      "scripts/test bring one where none is installed.")
endif()
get_filename_component(_gpu_prefix "${GPU_CUDA_INCLUDE_DIR}" DIRECTORY)
# The crt headers of the same toolkit: beside the runtime's, or in CUDA 12's nvcc wheel.
find_path(GPU_CUDA_CRT_INCLUDE_DIR crt/host_config.h HINTS "${GPU_CUDA_INCLUDE_DIR}" "${_gpu_prefix}/../cuda_nvcc/include"
          NO_DEFAULT_PATH DOC "The CUDA compiler's crt headers")
set(GPU_CUDA_INCLUDE_DIRS "${GPU_CUDA_INCLUDE_DIR}")
if(GPU_CUDA_CRT_INCLUDE_DIR AND NOT GPU_CUDA_CRT_INCLUDE_DIR STREQUAL GPU_CUDA_INCLUDE_DIR)
  list(APPEND GPU_CUDA_INCLUDE_DIRS "${GPU_CUDA_CRT_INCLUDE_DIR}")
endif()

# Every CUDA header the build includes comes through <cuda_runtime.h>: the preprocessor names the
# first that is missing.
set(_gpu_probe "${CMAKE_BINARY_DIR}/CMakeFiles/cuda_runtime_headers.cpp")
file(WRITE "${_gpu_probe}" "#include <cuda_runtime.h>\n")
list(TRANSFORM GPU_CUDA_INCLUDE_DIRS PREPEND "-I" OUTPUT_VARIABLE _gpu_include_flags)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -E ${_gpu_include_flags} "${_gpu_probe}" RESULT_VARIABLE _gpu_failed
                OUTPUT_QUIET ERROR_VARIABLE _gpu_errors)
if(_gpu_failed)
  string(REGEX MATCH "[^ \n]+: No such file or directory" _gpu_missing "${_gpu_errors}")
  string(REGEX REPLACE ": No such file or directory$" "" _gpu_missing "${_gpu_missing}")
  set(_gpu_where "")
  if(_gpu_missing MATCHES "^crt/")
    set(_gpu_where " (CUDA 12's PyPI wheels keep the crt headers in nvidia-cuda-nvcc-cu12)")
  endif()
  message(FATAL_ERROR "The CUDA runtime's headers in ${GPU_CUDA_INCLUDE_DIRS} lack ${_gpu_missing}, which the "
                      "build includes${_gpu_where}. Set CUDAToolkit_ROOT to a whole toolkit.")
endif()

file(STRINGS "${GPU_CUDA_INCLUDE_DIR}/cuda_runtime_api.h" _gpu_version REGEX "^#define CUDART_VERSION +[0-9]+")
string(REGEX REPLACE "^#define CUDART_VERSION +([0-9]+).*" "\\1" _gpu_version "${_gpu_version}")
math(EXPR _gpu_major "${_gpu_version} / 1000")
math(EXPR _gpu_minor "${_gpu_version} % 1000 / 10")
set(GPU_CUDA_VERSION "${_gpu_major}.${_gpu_minor}")
set(GPU_CUDA_CCCL_HINTS "${_gpu_prefix}/lib/cmake/cccl" "${_gpu_prefix}/lib64/cmake/cccl"
                        "${_gpu_prefix}/../cuda_cccl/lib/cmake/cccl")
