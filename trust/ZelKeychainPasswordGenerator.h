#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Passwords of the private keychains, derived at run time from the machine's serial number and
// the installation's constants (KeychainSettings); never stored.
class ZelKeychainPasswordGenerator {
 public:
  // The DMI product serial, else the machine id; nullopt when neither can be read.
  static std::optional<std::string> machineSerialNumber();
  // Lower-case hexadecimal SHA-256 of the serial number ("(null)" when there is none) followed
  // by the first two constants, each with six decimals.
  static std::string generateKeychainPasswordForSerialNumber(
      const std::optional<std::string>& serialNumber);
  // The first 12 characters of the above for this machine.
  static std::string generateKeychainPassword();
  // Salted SHA-256 of the third constant, the serial number and the number, salted with the
  // number's eight bytes in memory order.
  static std::string getUniqueId(std::uint64_t number);
};

// The serial number as it enters a password: the text, or "(null)" when there is none.
std::string serialNumberText(const std::optional<std::string>& serialNumber);
// A constant as it enters a password: six decimals.
std::string constantText(double constant);
