// Coverage hooks that do nothing, for the programs of the sanitizer tree that
// are not fuzz targets: the libraries there carry g++'s coverage hooks so that
// the fuzz targets can share them. Built without the hooks itself.
extern "C" {

void __sanitizer_cov_trace_pc() {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
