// Helpers of the manager tests: the windows run on the offscreen platform in this process; modal
// boxes and dialogs that the code under test opens are answered from a timer while their own
// event loop runs.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace velmora::test {

// Lets the event loop run for AMilliseconds (timers, deferred calls, deleteLater).
inline void Pump(int AMilliseconds = 20) {
  QTest::qWait(AMilliseconds);
}

// Lets the event loop run until ACondition holds, for at most AMilliseconds; returns ACondition.
inline bool WaitFor(const std::function<bool()>& ACondition, int AMilliseconds = 5000) {
  QElapsedTimer t;
  t.start();
  while (!ACondition() && t.elapsed() < AMilliseconds) QTest::qWait(10);
  return ACondition();
}

// Answers every modal message box (recording caption and text) and hands other modal dialogs,
// by object name, to one-shot handlers.
class TModals : public QObject {
 public:
  struct TBox {
    QString Title, Text;
    QMessageBox::Icon Icon;
    QString Owner;       // object name of the window that owns the box
    bool OnTop = false;  // kept above other windows
  };

  TModals() {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
    FTimer.start();
  }

  std::vector<TBox> Boxes;
  // Buttons to press, in order; when empty a box gets OK (or Yes when it has no OK).
  std::deque<QMessageBox::StandardButton> Answers;
  // One-shot handlers for other modal dialogs, by object name.
  std::map<QString, std::function<void(QWidget*)>> Handlers;

  std::vector<QString> Texts() const {
    std::vector<QString> t;
    for (const auto& b : Boxes) t.push_back(b.Text);
    return t;
  }

 private:
  void Tick() {
    QWidget* m = QApplication::activeModalWidget();
    if (!m || !m->isVisible()) return;
    if (auto* box = qobject_cast<QMessageBox*>(m)) {
      if (FDone.contains(box)) return;
      FDone.push_back(box);
      Boxes.push_back({box->windowTitle(), box->text(), box->icon(),
                       box->parentWidget() ? box->parentWidget()->objectName() : QString(),
                       bool(box->windowFlags() & Qt::WindowStaysOnTopHint)});
      QMessageBox::StandardButton b = QMessageBox::Ok;
      if (!Answers.empty()) {
        b = Answers.front();
        Answers.pop_front();
      } else if (!box->button(QMessageBox::Ok)) {
        b = QMessageBox::Yes;
      }
      if (QAbstractButton* btn = box->button(b))
        btn->click();
      else if (box->defaultButton())
        box->defaultButton()->click();  // a question without OK or Yes: its default (the safe one)
      return;
    }
    auto it = Handlers.find(m->objectName());
    if (it == Handlers.end()) return;
    auto handler = std::move(it->second);
    Handlers.erase(it);
    handler(m);
  }

  QTimer FTimer;
  QList<QPointer<QMessageBox>> FDone;
};

inline std::string Bytes(const QString& AText) {
  return AText.toStdString();
}

}  // namespace velmora::test
