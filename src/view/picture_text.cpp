/*
 * Lays out and draws the text on pictures. WrapText packs words greedily into lines measured by
 * TextWidth; DrawParagraphs draws those lines downward, and ParagraphsHeight counts the same lines
 * without drawing, so a caller can size its canvas first. Measuring and drawing must keep the same
 * font, scale and thickness, or lines overrun their width.
 */
#include "view/picture_text.h"

#include <sstream>

#include <opencv2/imgproc.hpp>

namespace view {

int TextWidth(const std::string& text) {
  int baseline = 0;
  return cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, kTextScale, 1, &baseline).width;
}

std::vector<std::string> WrapText(const std::string& text, int maxWidth) {
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string word;
  std::string line;
  while (words >> word) {
    const std::string candidate = line.empty() ? word : line + " " + word;
    // A word wider than maxWidth still gets a line of its own, uncut; the test for an empty line
    // keeps a blank one from being pushed before it.
    if (!line.empty() && TextWidth(candidate) > maxWidth) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void DrawText(cv::Mat& canvas, const std::string& text, cv::Point origin, cv::Scalar colour) {
  cv::putText(canvas, text, origin, cv::FONT_HERSHEY_SIMPLEX, kTextScale, colour, 1, cv::LINE_AA);
}

int DrawParagraphs(cv::Mat& canvas, const std::vector<std::string>& paragraphs, int left, int top, int maxWidth,
                   cv::Scalar colour) {
  int y = top;
  for (const std::string& paragraph : paragraphs) {
    for (const std::string& line : WrapText(paragraph, maxWidth)) {
      y += kLineHeight;
      DrawText(canvas, line, {left, y - 5}, colour);
    }
  }
  return y;
}

int ParagraphsHeight(const std::vector<std::string>& paragraphs, int maxWidth) {
  int lines = 0;
  for (const std::string& paragraph : paragraphs) lines += static_cast<int>(WrapText(paragraph, maxWidth).size());
  return lines * kLineHeight;
}

}  // namespace view
