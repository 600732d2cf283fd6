# The fuzz targets and the corpus folders (under ../shared/corpus) that seed each one. Shared by the
# libFuzzer build (fuzz/CMakeLists.txt) and the CI regression replay (tests/hostile).
set(RGBCHAN_FUZZ_TARGETS
  detect:bmp,gif,jpg,pcx,png,tif
  load_bmp:bmp
  load_pcx:pcx
  load_jpeg:jpg
  load_png:png
  load_gif:gif
  load_tiff:tif
  load_layers:
  load_webp:
  load_heif:
  load_pnm:
  load_tga:
  giflzw:gif
  tiff_ifd:tif
  ccitt:tif
  packbits:pcx
  tiff_lzw:tif
  exif:tif
  jpeg_markers:jpg
  png_meta:png
)

# rgbchan_fuzz_target_parts(<entry> <name-var> <seed-list-var>)
function(rgbchan_fuzz_target_parts entry name_var seeds_var)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  set(seeds "")
  if(n GREATER 1)
    list(GET parts 1 s)
    if(NOT s STREQUAL "")
      string(REPLACE "," ";" seeds "${s}")
    endif()
  endif()
  set(${name_var} ${name} PARENT_SCOPE)
  set(${seeds_var} ${seeds} PARENT_SCOPE)
endfunction()
