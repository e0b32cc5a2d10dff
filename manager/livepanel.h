// TVLLivePanel: live charts of the managed service, read from its /metrics endpoint every two
// seconds: commands and errors per second, open sessions and the p99 command time over the last
// five minutes. The endpoint is MetricsAddress:MetricsPort of the manager's settings file, read
// when the panel opens. GUI thread only; the scrapes are asynchronous (QNetworkAccessManager).
#pragma once

#include <QWidget>
#include <chrono>
#include <filesystem>
#include <vector>

#include "common/promtext.h"

class QLabel;
class QLineSeries;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QChart;
class QValueAxis;

namespace velmora {

class TVLLivePanel : public QWidget {
  Q_OBJECT

 public:
  explicit TVLLivePanel(const std::filesystem::path& AHome, QWidget* AParent = nullptr);

  // The URL scraped, e.g. "http://127.0.0.1:9187/metrics"; empty when MetricsPort is 0.
  QString Url() const { return FUrl; }
  // Points held per chart (for tests): one per successful scrape after the first.
  int Points() const;
  QLabel* LStatus;

 private:
  struct TChart {
    QChart* Chart;
    QLineSeries* Series;
    QValueAxis* X;
    QValueAxis* Y;
  };
  void Scrape();
  void Scraped(QNetworkReply* AReply);
  void Add(TChart& AChart, double AX, double AValue);

  QString FUrl;
  QNetworkAccessManager* FNet;
  QTimer* FTimer;
  std::vector<TChart> FCharts;  // commands/s, errors/s, sessions, p99 ms
  std::vector<TVLSample> FLast;
  std::chrono::steady_clock::time_point FLastAt;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  bool FHave = false;
};

}  // namespace velmora
