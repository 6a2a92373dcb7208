#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace view {

// Text on pictures, in OpenCV's built-in stroke font (ASCII only).
constexpr double kTextScale = 0.45;
constexpr int kLineHeight = 18;

// Splits `text` at spaces into lines no wider than `maxWidth` pixels.
std::vector<std::string> WrapText(const std::string& text, int maxWidth);

// Draws one line with its baseline at `origin`.
void DrawText(cv::Mat& canvas, const std::string& text, cv::Point origin, cv::Scalar colour);

// Draws wrapped paragraphs from `top`; returns the y below the last line.
int DrawParagraphs(cv::Mat& canvas, const std::vector<std::string>& paragraphs, int left, int top, int maxWidth,
                   cv::Scalar colour);

// Height DrawParagraphs needs for the same arguments.
int ParagraphsHeight(const std::vector<std::string>& paragraphs, int maxWidth);

// Text width in pixels.
int TextWidth(const std::string& text);

}  // namespace view
