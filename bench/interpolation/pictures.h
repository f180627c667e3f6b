// Pictures the interpolation benchmarks share: 8-bit sRGB into the engine's input, and the score.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

// The 8-bit sRGB picture (BGR) as linear-light RGBA, rounded through half floats like a working
// buffer.
std::vector<float> linearPicture(const cv::Mat& bgr);

// PSNR over R, G and B of 8-bit pictures [dB]; identical ones score 100 dB so that means stay
// finite.
double psnr8(const cv::Mat& truth, const cv::Mat& guess);
