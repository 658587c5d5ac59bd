# Bench work on the power path: off, reboot, the charger's figures, a white front at full power.
zelkora_application(power_test_app TABLE APPS NAME "Power" APPID "power_test" STACK 2048 POSITION 15)
