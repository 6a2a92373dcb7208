#include "host/qt/control_container.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace host {

std::unique_ptr<ControlObject> CreateControl(const QString& progId, const QString& folder, QWidget* parent,
                                             QString& error) {
  const qsizetype dot = progId.indexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == progId.size() - 1) {
    error = QStringLiteral("\"%1\" is not a Library.Class name").arg(progId);
    return nullptr;
  }
  const QString libraryName = progId.left(dot);
  const QByteArray className = progId.mid(dot + 1).toUtf8();

  // Never unloaded: the control's code must stay mapped while any of its
  // objects lives, and the process ends soon after the window anyway.
  // The exact file. Qt's loader would go on to try a "lib" prefix when the
  // file is missing and report that name instead of the one looked for.
  const QString file = QDir(folder).filePath(libraryName + QLatin1String(kControlLibrarySuffix));
  if (!QFileInfo::exists(file)) {
    error = QStringLiteral("cannot create %1: %2: no such file").arg(progId, file);
    return nullptr;
  }
  QLibrary library(file);
  auto create = reinterpret_cast<CreateControlFn>(library.resolve(kCreateControlSymbol));
  if (create == nullptr) {
    error = QStringLiteral("cannot create %1: %2").arg(progId, library.errorString());
    return nullptr;
  }
  std::unique_ptr<ControlObject> control(create(className.constData(), parent));
  if (control == nullptr) {
    error = QStringLiteral("cannot create %1: the library has no class %2").arg(progId, QString::fromUtf8(className));
  }
  return control;
}

}  // namespace host
