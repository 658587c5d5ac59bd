zelkora_service(light_sensor_srv NAME "LightSensorSrv" APPID "light_sensor" STACK 1024 POSITION 11)
