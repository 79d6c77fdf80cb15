// Fixed key material of the WhatsApp Web emulator. All of it exists only for tests against the
// emulator on the loopback interface and is worthless anywhere else: nothing outside this
// directory trusts it, and the sidecar trusts it only when it is started through
// trusting-bridge.mjs.

// Stands in for WhatsApp's certificate root (WA_CERT_DETAILS in the library's Defaults/index.js).
// The emulator signs a fresh intermediate certificate with it at every start; the intermediate
// signs the emulator's Noise static key. trusting-bridge.mjs puts the public half where the
// library's noise handler reads the root key.
export const TEST_ROOT = {
  serial: 0,
  private: Buffer.from('a8bc00639ffd0c5cea6c7fa3213da0865d10c1b6c5b3ee9a552463c904449f62', 'hex'),
  public: Buffer.from('2599b78e0e1f084c05f1ffe947c446ce5bdb650d0d177b749f1db1af9d07cf19', 'hex'),
};

// TLS identity of the emulator's media host (https://127.0.0.1:<port>): a self-signed
// certificate for 127.0.0.1 and ::1, valid 2000-2099. trusting-bridge.mjs adds it to the trusted
// certificates of the sidecar's HTTPS clients; every other certificate check stays as it is.
export const MEDIA_TLS = {
  cert: `-----BEGIN CERTIFICATE-----
MIIBvDCCAWGgAwIBAgIBATAKBggqhkjOPQQDAjAoMSYwJAYDVQQDDB13YS1lbXVs
YXRvciBtZWRpYSAodGVzdCBvbmx5KTAgFw0wMDAxMDEwMDAwMDBaGA8yMDk5MTIz
MTIzNTk1OVowKDEmMCQGA1UEAwwdd2EtZW11bGF0b3IgbWVkaWEgKHRlc3Qgb25s
eSkwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASIUbJ+sJLKWAr+wVKvjNN4sRBr
sv4BNpMiU9YAO44NSgMRKRDA+aP7+nxbuNDlS3xJTiCgMxBoJEC5gWHv29fQo3ow
eDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIChDATBgNVHSUEDDAKBggr
BgEFBQcDATAhBgNVHREEGjAYhwR/AAABhxAAAAAAAAAAAAAAAAAAAAABMB0GA1Ud
DgQWBBSaII0/fV4vXUUGoRChsU5EBAuwFzAKBggqhkjOPQQDAgNJADBGAiEAzOiu
rZvAIYLWmSPFx4DNcb5UwIkJdzfb0ygq08F3EIoCIQD/6GswdkI0XFHRGiolNlJK
awd8zNPsJ4gCD9KCJpzmpw==
-----END CERTIFICATE-----
`,
  key: `-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgY9Es3yAzHNlMKtbk
/FFKvuAi900k3C2M1Yi4TI9uqnqhRANCAASIUbJ+sJLKWAr+wVKvjNN4sRBrsv4B
NpMiU9YAO44NSgMRKRDA+aP7+nxbuNDlS3xJTiCgMxBoJEC5gWHv29fQ
-----END PRIVATE KEY-----
`,
};
