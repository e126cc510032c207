#pragma once
// Client side of the report server's SOAP 1.1 interface NaxWebReport:
// document style, literal, UTF-8, empty SOAPAction. Only printDoc is used by
// the program; the other operations are declared for completeness.
//
// The request body holds one element named after the operation in the
// service namespace; its parameter elements, their properties and the answer's
// "return" element carry no namespace. A property is written only once it has
// been set (an empty text still counts as set).

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

class QXmlStreamWriter;

namespace NaxWebReportService {

// Declares one optional property: value(), set_value(v), value_Specified().
#define NAX_SOAP_PROPERTY(Type, name)                                             \
public:                                                                          \
    const Type& name() const { return F##name; }                                 \
    void set_##name(const Type& v) { F##name = v; F##name##_Specified = true; }  \
    bool name##_Specified() const { return F##name##_Specified; }                \
                                                                                 \
private:                                                                         \
    Type F##name{};                                                              \
    bool F##name##_Specified = false;

class accessClass {
    NAX_SOAP_PROPERTY(QString, dataBase)
    NAX_SOAP_PROPERTY(QString, fileType)
    NAX_SOAP_PROPERTY(QString, password)
    NAX_SOAP_PROPERTY(QString, reportName)
    NAX_SOAP_PROPERTY(QString, user)
public:
    void write(QXmlStreamWriter& w, const QString& element) const;
};

class parametersClass {
    NAX_SOAP_PROPERTY(QDateTime, dataDoc)
    NAX_SOAP_PROPERTY(bool, marcheazaListare)
    NAX_SOAP_PROPERTY(QString, nrDoc)
    NAX_SOAP_PROPERTY(QString, tipDoc)
public:
    void write(QXmlStreamWriter& w, const QString& element) const;
};

class parametersClassListaDocCuData {
    NAX_SOAP_PROPERTY(QDateTime, dataList)
    NAX_SOAP_PROPERTY(QString, numeLista)
    NAX_SOAP_PROPERTY(QString, partener)
public:
    void write(QXmlStreamWriter& w, const QString& element) const;
};

class paramDataList {
    NAX_SOAP_PROPERTY(double, cursRaportare)
    NAX_SOAP_PROPERTY(QDateTime, dataIncep)
    NAX_SOAP_PROPERTY(QDateTime, dataIncepBal)
    NAX_SOAP_PROPERTY(QDateTime, dataIncepFin)
    NAX_SOAP_PROPERTY(QDateTime, dataSf)
    NAX_SOAP_PROPERTY(QDateTime, dataSfBal)
    NAX_SOAP_PROPERTY(QDateTime, dataSfFin)
    NAX_SOAP_PROPERTY(QString, monedaRaportare)
    NAX_SOAP_PROPERTY(QString, titluRaport)
    NAX_SOAP_PROPERTY(QString, whereClause)
public:
    void write(QXmlStreamWriter& w, const QString& element) const;
};

// XML type "Exception"; the property message_ travels as "message".
class Exception2 {
    NAX_SOAP_PROPERTY(QString, message_)
public:
    void write(QXmlStreamWriter& w, const QString& element) const;
};

// The report server's own fault (a SOAP fault), distinct from other errors.
class Exception : public std::runtime_error {
public:
    explicit Exception(const QString& message);
    const QString& message_() const { return Fmessage_; }
    void set_message_(const QString& v) { Fmessage_ = v; Fmessage__Specified = true; }
    bool message__Specified() const { return Fmessage__Specified; }

private:
    QString Fmessage_;
    bool Fmessage__Specified = false;
};

// Transport and answer failures (server unreachable, certificate refused,
// time-out, an answer that is not the expected document).
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

#undef NAX_SOAP_PROPERTY

// The service namespace, used by the operation elements and every type.
QString serviceNamespace();

// xs:dateTime text of a value, always in UTC ("2025-03-31T12:00:00Z").
QString xmlDateTime(const QDateTime& v);

// The interface, operations in slot order.
class NaxWebReport {
public:
    virtual ~NaxWebReport() = default;
    virtual QByteArray printConfInstPlata(const accessClass& accessPoint,
                                          const parametersClassListaDocCuData& paramsCall) = 0;
    virtual QByteArray printDoc(const accessClass& accessPoint, const parametersClass& paramsCall) = 0;
    virtual QByteArray printDocFaraTip(const accessClass& accessPoint, const parametersClass& parametersClass) = 0;
    virtual QByteArray printFoaieParcurs(const accessClass& accessPoint, const parametersClass& parametersClass) = 0;
    virtual QByteArray printRaportUnParam(const accessClass& accessPoint, const parametersClass& parametersClass) = 0;
    virtual QByteArray printRaportDoiParam(const accessClass& accessPoint, const QString& pTitluRaport,
                                           const QString& pWhere) = 0;
    virtual QByteArray printRaportDataList(const accessClass& accessPoint, const paramDataList& paramDataList) = 0;
    virtual QByteArray printRaportDataListOLD(const accessClass& accessPoint,
                                              const paramDataList& paramDataList) = 0;
    virtual QByteArray printSalRaportFaraParam(const accessClass& accessPoint) = 0;
    virtual QString version() = 0;
};

// Builds the request envelope of one operation; `params` writes the parameter
// elements in order.
QByteArray buildRequest(const QString& operation, const std::function<void(QXmlStreamWriter&)>& params);

// Reads the answer of `operation`: the text of its "return" element, or
// nullopt when it is absent or nil. A SOAP fault throws Exception; anything
// that is not a SOAP envelope throws TransportError.
std::optional<QString> parseResponse(const QString& operation, const QByteArray& body, int httpStatus);

// The HTTP(S) client bound to NaxWebReport (the program's HTTPRIOPrintDoc).
class NaxWebReportClient : public NaxWebReport {
public:
    QString url;                  // the request goes to this address, query included
    int connectTimeoutSec = 60;   // connecting
    int transferTimeoutSec = 60;  // sending and receiving: no byte moving for this long

    QByteArray printConfInstPlata(const accessClass& accessPoint,
                                  const parametersClassListaDocCuData& paramsCall) override;
    QByteArray printDoc(const accessClass& accessPoint, const parametersClass& paramsCall) override;
    QByteArray printDocFaraTip(const accessClass& accessPoint, const parametersClass& parametersClass) override;
    QByteArray printFoaieParcurs(const accessClass& accessPoint, const parametersClass& parametersClass) override;
    QByteArray printRaportUnParam(const accessClass& accessPoint, const parametersClass& parametersClass) override;
    QByteArray printRaportDoiParam(const accessClass& accessPoint, const QString& pTitluRaport,
                                   const QString& pWhere) override;
    QByteArray printRaportDataList(const accessClass& accessPoint, const paramDataList& paramDataList) override;
    QByteArray printRaportDataListOLD(const accessClass& accessPoint, const paramDataList& paramDataList) override;
    QByteArray printSalRaportFaraParam(const accessClass& accessPoint) override;
    QString version() override;

private:
    QByteArray callBytes(const QString& operation, const std::function<void(QXmlStreamWriter&)>& params);
    std::optional<QString> call(const QString& operation, const std::function<void(QXmlStreamWriter&)>& params);
};

// TLS settings shared by our libcurl clients: peer and host verification on,
// and the extra CA file of the settings trusted besides the system's.
void setupCurlTls(void* curlHandle);

}  // namespace NaxWebReportService
