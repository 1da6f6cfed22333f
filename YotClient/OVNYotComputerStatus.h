#pragma once

#include <optional>
#include <string>
#include <vector>

// The computer-status record: what the management service learns about this computer, as one XML
// document. The owner fills the fields, asks whether the record is complete, and takes the text.
// Every text starts empty, the lists empty, the flags false.
class OVNYotComputerStatus {
 public:
  // The namespace of the document, the management service's own URI for it.
  static std::string computerStatusNamespace();

  // The document when the registration rule holds, else nothing.
  std::optional<std::string> computerStatus() const;
  // The document when the deployment-information rule holds, else the empty text.
  std::string computerStatusForDeploymentInfo() const;
  // Both log their verdict, and every field when the record is incomplete.
  bool statusIsComplete() const;
  bool statusIsCompleteForDeploymentInfo() const;
  // The document from the current fields, without any check. One line, empty elements short.
  std::string createStatusXML() const;

  std::string domainName;
  bool isInDomain = false;  // written "1" / "0"
  std::string computerName;
  std::string computerDescription;
  std::string hardwareSerialNumber;
  std::string operatingSystem;
  std::string lastLoggedOnUser;
  std::string ipv4;
  std::string ipv6;
  std::string fqdn;
  std::string processorArchitecture;
  std::string osMajorVersion;
  std::string osMinorVersion;
  std::string bugFixVersion;
  std::string osName;
  bool isServer = false;  // written "true" / "false"
  std::string deviceGroup;
  std::vector<std::string> products;
  std::vector<std::string> macAddresses;
  std::string deviceId;
  std::string tenantId;
};
