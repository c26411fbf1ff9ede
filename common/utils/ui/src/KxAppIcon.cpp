/*
 * Picks the application icon: the product's icon file if its path is known and it exists, else the
 * embedded resource of that number, else an empty icon.
 */
#include "KxAppIcon.h"

#include <QFile>

#include "KxAppUtils.h"
#include "KxQtWindow.h"

QIcon KxLoadAppIcon(unsigned iconId) {
    KxCString path;
    if (CKxAppUtils::GetProductIconPath(path) == KxErrors::e_NoError && !path.IsEmpty() &&
        QFile::exists(ToQString(path)))
        return QIcon(ToQString(path));
    if (iconId != 0xFFFFFFFFu) {
        const QString resource = QString(":/icons/%1").arg(iconId);
        if (QFile::exists(resource)) return QIcon(resource);
    }
    return QIcon();
}
