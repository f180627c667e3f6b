/*
 * Turns 8-bit pictures into the engine's float input and scores two 8-bit pictures against each
 * other. Both functions read OpenCV's interleaved BGR, but only the conversion has to reorder the
 * channels.
 */
#include "interpolation/pictures.h"

#include <cmath>
#include <cstddef>

#include "base/half.h"
#include "base/srgb.h"

using namespace vantera;

std::vector<float> linearPicture(const cv::Mat& bgr) {
  std::vector<float> pixels(std::size_t(bgr.cols) * std::size_t(bgr.rows) * 4);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      const auto& p = bgr.at<cv::Vec3b>(y, x);
      float* out = &pixels[(std::size_t(y) * std::size_t(bgr.cols) + std::size_t(x)) * 4];
      for (int c = 0; c < 3; ++c) out[c] = halfToFloat(floatToHalf(srgbToLinear(float(p[2 - c]) / 255.0f)));
      out[3] = 1.0f;
    }
  }
  return pixels;
}

double psnr8(const cv::Mat& truth, const cv::Mat& guess) {
  cv::Mat difference;
  cv::absdiff(truth, guess, difference);
  // Squares need the wider type: in 8 bits a difference of 20 would saturate at 255 instead of
  // giving 400.
  difference.convertTo(difference, CV_64F);
  const cv::Scalar squares = cv::sum(difference.mul(difference));
  const double mse = (squares[0] + squares[1] + squares[2]) / (3.0 * truth.rows * truth.cols);
  return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 100.0;
}
