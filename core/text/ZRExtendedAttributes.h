// Metadata in the extended attributes of downloaded files and bundles.
//
// Attribute names are given as "com.apple.metadata:kMDItemWhereFroms" and friends and are written in
// the "user." namespace ("user.com.apple.metadata:kMDItemWhereFroms"); a name that already starts
// with "user." is used as it is. Source addresses and comments also go to the freedesktop attributes
// "user.xdg.origin.url" and "user.xdg.comment". Writes never follow a final symbolic link and fail
// silently (a debug log line says why).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

inline constexpr const char *ZRWhereFromsAttributeName = "com.apple.metadata:kMDItemWhereFroms";
inline constexpr const char *ZRFinderCommentAttributeName = "com.apple.metadata:kMDItemFinderComment";
inline constexpr const char *ZRFractionCompletedAttributeName = "com.apple.progress.fractionCompleted";
inline constexpr const char *ZRXDGOriginURLAttributeName = "user.xdg.origin.url";
inline constexpr const char *ZRXDGCommentAttributeName = "user.xdg.comment";
inline constexpr const char *ZRStoreSourceURLInSpotlightCommentKey = "Store Source URL In Spotlight Comment";

namespace ZRExtensions
{

// Thread-safe.

// Nothing without data or name, or when nothing exists at the path.
void setData(const QString &path, const QByteArray &data, const QString &extendedFileAttribute);
// Null without a name, for a missing file, or when the attribute is absent or empty.
QByteArray dataForExtendedFileAttribute(const QString &path, const QString &extendedFileAttribute);
// The value as a binary property list; an invalid QVariant when absent or not a property list.
void setValue(const QString &path, const QVariant &value, const QString &extendedFileAttribute);
QVariant valueForExtendedFileAttribute(const QString &path, const QString &extendedFileAttribute);

// The comment (a binary property-list string) and the freedesktop comment; nothing for an empty text
// or a missing file.
void setSpotlightComment(const QString &path, const QString &comment);
// The addresses the file came from, without any user name or password they carry; also the comment
// (joined by ", ") while "Store Source URL In Spotlight Comment" is on. Nothing for an empty list.
void setSourceURLStrings(const QString &path, const QStringList &urlStrings);
// The progress of a download bundle as ASCII text ("0.42", "1").
void setFractionCompleted(const QString &path, const QString &fractionCompleted);

// "http://user:pass@host/a" -> "http://host/a"; other text unchanged.
QString stringByRemovingURLCredentials(const QString &urlString);

} // namespace ZRExtensions
