/*
 * Shows four live line charts of the service's metrics endpoint. The constructor derives the
 * endpoint URL from the settings file and builds the charts in a 2×2 grid. When a URL exists, it
 * starts a timer whose ticks call Scrape. Each reply arrives in Scraped, which parses it; from the
 * second good reply on, it turns the difference from the previous sample set into one point per
 * chart through Add. FLast, FLastAt and FHave carry that previous set from one reply to the next,
 * and FStart anchors the x values as seconds since the panel was made.
 */
#include "manager/livepanel.h"

#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QLabel>
#include <QLineSeries>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>

#include "common/inifile.h"
#include "common/settings.h"

namespace velmora {

namespace {

// Also serves as each request's transfer timeout in Scrape, so a stalled request gives up by about
// the next tick.
constexpr int kIntervalMs = 2000;
constexpr double kWindowSeconds = 300;  // five minutes on the x axis

}  // namespace

TVLLivePanel::TVLLivePanel(const std::filesystem::path& AHome, QWidget* AParent)
    : QWidget(AParent) {
  setObjectName("LivePanel");
  setWindowTitle("Velmora3 실시간 현황");
  resize(900, 600);
  try {
    const TVLIniFile ini(SettingsFileIn(AHome));
    const int port = ini.ReadInteger(kSetupSection, SetupKey("MetricsPort").Key, 0);
    std::string host = ini.ReadString(kSetupSection, SetupKey("MetricsAddress").Key,
                                      std::string(SetupKey("MetricsAddress").Text));
    if (host.empty() || host == "0.0.0.0") host = SetupKey("MetricsAddress").Text;
    if (host == "::") host = "::1";
    // Port 0, the fallback when the key is absent, or anything outside 1..65535 leaves FUrl empty;
    // the end of the constructor then reports this instead of starting the timer.
    if (port > 0 && port <= 65535) {
      const QString h = QString::fromStdString(host);
      // A host holding a colon is an IPv6 literal, so it is bracketed to keep the port separator
      // unambiguous.
      FUrl = QString("http://%1:%2/metrics").arg(h.contains(':') ? "[" + h + "]" : h).arg(port);
    }
  } catch (const std::exception&) {
    // An unreadable settings file: no URL, said in the status line.
  }

  auto* layout = new QVBoxLayout(this);
  LStatus = new QLabel(this);
  LStatus->setObjectName("LStatus");
  layout->addWidget(LStatus);
  auto* grid = new QGridLayout;
  layout->addLayout(grid, 1);
  const char* titles[] = {"명령/초 (commands per second)", "오류/초 (errors per second)",
                          "세션 (open sessions)", "p99 지연 (ms)"};
  // i / 2 and i % 2 place the charts row by row (0 top left, 1 top right, 2 bottom left, 3 bottom
  // right), in the order Scraped feeds FCharts.
  for (int i = 0; i < 4; ++i) {
    TChart c{};
    c.Chart = new QChart;
    c.Chart->setTitle(titles[i]);
    c.Chart->legend()->hide();
    c.Series = new QLineSeries;
    c.Chart->addSeries(c.Series);
    c.X = new QValueAxis;
    c.X->setRange(-kWindowSeconds, 0);
    c.X->setLabelFormat("%d s");
    c.Y = new QValueAxis;
    // A placeholder until the first point; Add recomputes both axes on every point.
    c.Y->setRange(0, 1);
    c.Chart->addAxis(c.X, Qt::AlignBottom);
    c.Chart->addAxis(c.Y, Qt::AlignLeft);
    c.Series->attachAxis(c.X);
    c.Series->attachAxis(c.Y);
    auto* view = new QChartView(c.Chart, this);
    view->setRenderHint(QPainter::Antialiasing);
    grid->addWidget(view, i / 2, i % 2);
    FCharts.push_back(c);
  }

  FNet = new QNetworkAccessManager(this);
  // Every reply of FNet, whichever call asked for it, arrives in Scraped.
  connect(FNet, &QNetworkAccessManager::finished, this, &TVLLivePanel::Scraped);
  FTimer = new QTimer(this);
  FTimer->setInterval(kIntervalMs);
  connect(FTimer, &QTimer::timeout, this, &TVLLivePanel::Scrape);
  if (FUrl.isEmpty()) {
    LStatus->setText("MetricsPort가 설정되지 않았습니다 (settings key MetricsPort)");
  } else {
    LStatus->setText(FUrl);
    FTimer->start();
    // The first scrape runs at once rather than after the first interval; its reply only sets the
    // baseline, so the first point appears on the second good reply.
    Scrape();
  }
}

int TVLLivePanel::Points() const {
  // Scraped appends to all four series in the same step, so the first series' count stands for all
  // of them.
  return FCharts.empty() ? 0 : static_cast<int>(FCharts.front().Series->count());
}

void TVLLivePanel::Scrape() {
  QNetworkRequest request{QUrl(FUrl)};
  request.setTransferTimeout(kIntervalMs);
  FNet->get(request);
}

void TVLLivePanel::Scraped(QNetworkReply* AReply) {
  // deleteLater rather than delete, because the reply is still read below.
  AReply->deleteLater();
  const auto now = std::chrono::steady_clock::now();
  if (AReply->error() != QNetworkReply::NoError) {
    LStatus->setText(FUrl + ": " + AReply->errorString());
    // Clearing FHave makes the next good reply a fresh baseline, so no rate is computed across the
    // failed interval.
    FHave = false;
    return;
  }
  std::vector<TVLSample> samples;
  try {
    samples = ParseMetricsText(AReply->readAll().toStdString());
  } catch (const std::exception& e) {
    LStatus->setText(FUrl + ": " + QString::fromUtf8(e.what()));
    // A parse failure leaves FLast and FHave as they were, so the next good reply is compared with
    // the older baseline over the longer dt.
    return;
  }
  if (FHave) {
    // dt is measured on the steady clock between the arrivals of two good replies, not between the
    // requests.
    const double dt = std::chrono::duration<double>(now - FLastAt).count();
    const TVLStatsFigures f = StatsBetween(FLast, samples, dt);
    const double x = std::chrono::duration<double>(now - FStart).count();
    Add(FCharts[0], x, f.CommandsPerSecond);
    Add(FCharts[1], x, f.ErrorsPerSecond);
    Add(FCharts[2], x, f.OpenSessions);
    // A missing p99 is plotted as 0, while the status line shows it as "-".
    Add(FCharts[3], x, f.P99 ? *f.P99 * 1000 : 0);
    LStatus->setText(QString("%1 — %2, 세션 %3, 명령/초 %4, 오류/초 %5, p99 %6")
                         .arg(FUrl)
                         .arg(f.Draining ? "draining"
                              : f.Ready  ? "ready"
                                         : "not ready")
                         .arg(f.OpenSessions)
                         .arg(f.CommandsPerSecond, 0, 'f', 1)
                         .arg(f.ErrorsPerSecond, 0, 'f', 1)
                         .arg(f.P99 ? QString::number(*f.P99 * 1000, 'f', 2) + " ms" : "-"));
  }
  // Each good reply becomes the baseline of the next one.
  FLast = std::move(samples);
  FLastAt = now;
  FHave = true;
}

void TVLLivePanel::Add(TChart& AChart, double AX, double AValue) {
  AChart.Series->append(AX, AValue);
  // Drops points that fell out of the window: at x = 400 the cutoff is 100, so a point at x = 98
  // is removed.
  while (AChart.Series->count() > 0 && AChart.Series->at(0).x() < AX - kWindowSeconds)
    AChart.Series->remove(0);
  // The window slides so that the newest point sits at the right edge.
  AChart.X->setRange(AX - kWindowSeconds, AX);
  double top = 1;
  // The y top is 10% above the highest point still held, but never below 1: held values 4 and 10
  // give a top of 11, and all zeros give 1.
  for (const QPointF& p : AChart.Series->points()) top = std::max(top, p.y() * 1.1);
  AChart.Y->setRange(0, top);
}

}  // namespace velmora
