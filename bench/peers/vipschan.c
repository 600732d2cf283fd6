/* rgbchan channels done by libvips in one process, for side-by-side timing:
 *   vipschan IN OUT                  split IN into its three bands and join them again
 *   vipschan IN OUT DX BRIGHT        the same with the red band moved DX pixels to the right (the
 *                                    picture widened by DX) and BRIGHT added to the green band
 * IN and OUT are in a format libvips reads and writes itself (PPM, its own .v).
 * Built against the run-time library alone (no libvips-dev), so the few calls are declared here.
 */
#include <stdio.h>
#include <stdlib.h>

typedef struct _VipsImage VipsImage;
int vips_init(const char* argv0);
const char* vips_error_buffer(void);
VipsImage* vips_image_new_from_file(const char* name, ...);
int vips_image_get_width(const VipsImage* image);
int vips_image_get_height(const VipsImage* image);
int vips_extract_band(VipsImage* in, VipsImage** out, int band, ...);
int vips_linear1(VipsImage* in, VipsImage** out, double a, double b, ...);
int vips_embed(VipsImage* in, VipsImage** out, int x, int y, int width, int height, ...);
int vips_bandjoin(VipsImage** in, VipsImage** out, int n, ...);
int vips_image_write_to_file(VipsImage* image, const char* name, ...);
void g_object_unref(void* object);

static int fail(void) {
  fprintf(stderr, "vipschan: %s\n", vips_error_buffer());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: vipschan IN OUT [DX BRIGHT]\n");
    return 2;
  }
  if (vips_init(argv[0])) return fail();
  VipsImage* in = vips_image_new_from_file(argv[1], NULL);
  if (!in) return fail();
  VipsImage* band[3];
  for (int b = 0; b < 3; ++b)
    if (vips_extract_band(in, &band[b], b, NULL)) return fail();
  if (argc == 5) {
    const int dx = atoi(argv[3]), w = vips_image_get_width(in) + dx, h = vips_image_get_height(in);
    VipsImage *bright, *placed[3];
    if (vips_linear1(band[1], &bright, 1.0, atof(argv[4]), "uchar", 1, NULL)) return fail();
    g_object_unref(band[1]);
    band[1] = bright;
    for (int b = 0; b < 3; ++b) {
      if (vips_embed(band[b], &placed[b], b == 0 ? dx : 0, 0, w, h, NULL)) return fail();
      g_object_unref(band[b]);
      band[b] = placed[b];
    }
  }
  VipsImage* out;
  if (vips_bandjoin(band, &out, 3, NULL)) return fail();
  if (vips_image_write_to_file(out, argv[2], NULL)) return fail();
  g_object_unref(out);
  for (int b = 0; b < 3; ++b) g_object_unref(band[b]);
  g_object_unref(in);
  return 0;
}
