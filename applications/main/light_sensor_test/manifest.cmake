# The ambient light sensor's figures, live on the back display.
zelkora_application(light_sensor_test_app TABLE APPS NAME "LightSensorTest" APPID "light_sensor_test" STACK 2048 POSITION 5)
