#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "TLSMosquitto.h"
#include "TestCertificates.h"

// One set of certificates and one TLS mosquitto for a whole test program, made before its first
// case and stopped after its last: making them takes most of a second. The program's pointers
// are set while the environment is up.
class TTLSBrokerEnvironment : public ::testing::Environment {
 public:
  TTLSBrokerEnvironment(TTestCertificates*& Certificates, TTLSMosquitto*& Broker)
      : FCertificatesOut(Certificates), FBrokerOut(Broker) {}

  void SetUp() override {
    FCertificates = std::make_unique<TTestCertificates>();
    FBroker = std::make_unique<TTLSMosquitto>(*FCertificates);
    FCertificatesOut = FCertificates.get();
    FBrokerOut = FBroker.get();
  }
  void TearDown() override {
    FBrokerOut = nullptr;
    FCertificatesOut = nullptr;
    FBroker.reset();
    FCertificates.reset();
  }

 private:
  TTestCertificates*& FCertificatesOut;
  TTLSMosquitto*& FBrokerOut;
  std::unique_ptr<TTestCertificates> FCertificates;
  std::unique_ptr<TTLSMosquitto> FBroker;
};
