/* The thinnest libpng program for side-by-side timing: what a program built straight on libpng does.
 *   pngpeer decode IN.png                 read every row of IN into memory as 8-bit samples
 *   pngpeer encode IN.ppm OUT.png LEVEL   write a binary PPM (P6, maxval 255) as PNG with zlib LEVEL
 *                                         and libpng's adaptive choice among all five row filters
 */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int decode(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return 1;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_strip_16(png);
  png_set_expand(png);
  png_read_update_info(png, info);
  size_t stride = png_get_rowbytes(png, info);
  png_uint_32 h = png_get_image_height(png, info);
  unsigned char* pixels = malloc(stride * h);
  png_bytepp rows = malloc(sizeof(png_bytep) * h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels + stride * y;
  png_read_image(png, rows);
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  fclose(f);
  printf("%u rows, first byte %u\n", (unsigned)h, pixels[0]);
  free(rows);
  free(pixels);
  return 0;
}

static int encode(const char* in, const char* out, int level) {
  FILE* f = fopen(in, "rb");
  if (!f) return 1;
  unsigned w, h, maxval;
  if (fscanf(f, "P6 %u %u %u", &w, &h, &maxval) != 3 || maxval != 255) return 1;
  fgetc(f);
  size_t stride = (size_t)w * 3;
  unsigned char* pixels = malloc(stride * h);
  if (fread(pixels, 1, stride * h, f) != stride * h) return 1;
  fclose(f);
  FILE* o = fopen(out, "wb");
  if (!o) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, o);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (unsigned y = 0; y < h; ++y) png_write_row(png, pixels + stride * y);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  fclose(o);
  free(pixels);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "decode")) return decode(argv[2]);
  if (argc == 5 && !strcmp(argv[1], "encode")) return encode(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr, "usage: pngpeer decode IN.png | pngpeer encode IN.ppm OUT.png LEVEL\n");
  return 2;
}
