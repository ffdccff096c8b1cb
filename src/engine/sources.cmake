# The engine's sources, the one list the module, the chunk loop's test
# harness and the aarch64 compile check build from.
#
# Included by CMakeLists.txt. In script mode it prints a list, one path a
# line, relative to the repository's root:
#   cmake -DLIST=VEGIDX_LOOP_SOURCES -P src/engine/sources.cmake

# The chunk loop and the call's threads, with the CPU arithmetic and the
# device choice: what the chunk loop's harness links.
set(VEGIDX_LOOP_SOURCES
  src/engine/loop/chunk_loop.cpp
  src/engine/call/threads.cpp
  src/engine/call/released_call.cpp
  src/engine/compute/device.cpp
  src/engine/compute/indices.cpp
  src/engine/compute/ndvi_cpu.cpp
  src/engine/gdal/gdal.cpp
  src/engine/text.cpp)

# Everything else the engine runs: sources, decoding, output, the call.
set(VEGIDX_ENGINE_SOURCES
  ${VEGIDX_LOOP_SOURCES}
  src/engine/engine.cpp
  src/engine/call/pool.cpp
  src/engine/request.cpp
  src/engine/gdal/network.cpp
  src/engine/gdal/held_bytes.cpp
  src/engine/source/band_reader.cpp
  src/engine/source/cloud_mask.cpp
  src/engine/source/scene_source.cpp
  src/engine/source/window.cpp
  src/engine/source/area_mask.cpp
  src/engine/source/target_grid.cpp
  src/engine/temporal/reducers.cpp
  src/engine/temporal/composite.cpp
  src/engine/tiff/block_decoder.cpp
  src/engine/tiff/block_reader.cpp
  src/engine/tiff/codecs.cpp
  src/engine/tiff/crew.cpp
  src/engine/tiff/directory.cpp
  src/engine/tiff/plan.cpp
  src/engine/output/output.cpp
  src/engine/output/output_file.cpp
  src/engine/output/writer.cpp
  src/engine/output/preview.cpp)

# The GPU kernels, built when a CUDA compiler is there.
set(VEGIDX_CUDA_SOURCES src/engine/compute/compute_ndvi.cu)

# The Python binding.
set(VEGIDX_BINDING_SOURCES
  src/binding/module.cpp
  src/binding/request.cpp
  src/binding/data_dirs.cpp)

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED LIST)
  foreach(path IN LISTS ${LIST})
    message(NOTICE "${path}")
  endforeach()
endif()
